#include "platform/linux/shell_status_item.h"

#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusMetaType>
#include <QtDBus/QDBusVirtualObject>

// One menu entry on the bus: (sb), its title and whether it is enabled.
struct StatusEntry {
  QString title;
  bool enabled = true;
};
Q_DECLARE_METATYPE(StatusEntry)

QDBusArgument& operator<<(QDBusArgument& out, const StatusEntry& e) {
  out.beginStructure();
  out << e.title << e.enabled;
  out.endStructure();
  return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, StatusEntry& e) {
  in.beginStructure();
  in >> e.title >> e.enabled;
  in.endStructure();
  return in;
}

namespace lumaret::qtshell {

namespace {
constexpr const char* kName = "app.lumaret.Lumaret";
constexpr const char* kPath = "/app/lumaret/Lumaret/StatusItem";
constexpr const char* kInterface = "app.lumaret.Lumaret.StatusItem1";
}  // namespace

struct ShellStatusItem::Object final : QDBusVirtualObject {
  ShellStatus status;
  bool registered = false;

  QString introspect(const QString&) const override {
    return QStringLiteral(
        "<interface name=\"app.lumaret.Lumaret.StatusItem1\">"
        "<method name=\"GetLayout\"><arg type=\"s\" direction=\"out\"/><arg type=\"s\" direction=\"out\"/>"
        "<arg type=\"s\" direction=\"out\"/><arg type=\"a(sb)\" direction=\"out\"/></method>"
        "<method name=\"Activate\"><arg type=\"u\" direction=\"in\"/></method>"
        "<signal name=\"Changed\"/></interface>");
  }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != kInterface) return false;
    if (message.member() == "GetLayout") {
      QList<StatusEntry> entries;
      for (const ShellMenuEntry& e : status.entries)
        entries.push_back({QString::fromStdString(e.title), e.enabled});
      QDBusMessage reply = message.createReply();
      reply << QString::fromStdString(status.state) << QString::fromStdString(status.tooltip)
            << QString::fromStdString(status.label) << QVariant::fromValue(entries);
      connection.send(reply);
      return true;
    }
    if (message.member() == "Activate" && message.arguments().size() == 1) {
      const uint index = message.arguments().at(0).toUInt();
      connection.send(message.createReply());
      if (index < status.entries.size() && status.entries[index].enabled && status.entries[index].activate)
        status.entries[index].activate();
      return true;
    }
    connection.send(message.createErrorReply(QDBusError::UnknownMethod, "No such method"));
    return true;
  }
};

ShellStatusItem::ShellStatusItem() : object_(std::make_unique<Object>()) {
  qDBusRegisterMetaType<StatusEntry>();
  qDBusRegisterMetaType<QList<StatusEntry>>();
  QDBusConnection bus = QDBusConnection::sessionBus();
  object_->registered =
      bus.isConnected() && bus.registerVirtualObject(kPath, object_.get()) && bus.registerService(kName);
}

ShellStatusItem::~ShellStatusItem() {
  if (!object_->registered) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  bus.unregisterService(kName);
  bus.unregisterObject(kPath);
}

bool ShellStatusItem::ok() const { return object_->registered; }

void ShellStatusItem::show(ShellStatus status) {
  object_->status = std::move(status);
  if (!object_->registered) return;
  QDBusConnection::sessionBus().send(QDBusMessage::createSignal(kPath, kInterface, "Changed"));
}

}  // namespace lumaret::qtshell
