#include "platform/linux/qt_shell.h"

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidgetAction>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "executable.h"
#include "lumaret_version.h"
#include "platform/app_kit.h"
#include "platform/application.h"
#include "platform/dispatch.h"
#include "platform/foundation.h"
#include "platform/linux/shell_status_item.h"
#include "platform/log.h"
#include "platform/permissions.h"
#include "platform/posix/desktop_files.h"
#include "platform/posix/process.h"
#include "platform/process.h"
#include "platform/service_management.h"
#include "platform/status_bar.h"
#include "platform/workspace.h"

namespace lumaret::qtshell {

using platform::posix::AutostartEntry;
using platform::posix::InstanceLock;

namespace {

using namespace lumaret::platform;

platform::Logger shellLog() { return platform::appLogger("Lumaret App"); }

// An image of the bundle's resources by name ("logo" -> Contents/Resources/logo.png); an
// empty name, which shows no image, when no bundle is known.
QString resourceImage(const std::string& name) {
  if (!hasFamily(&Platform::bundle)) return {};
  return QString::fromStdString(mainBundle().bundlePath() + "/Contents/Resources/" + name + ".png");
}

// The status item's image for a state: the bundle's image of that name, or for the states
// beyond "logo" the logo with a badge of the state's own shape and colour, so that paused,
// paused until a time and needing attention each look different from capturing (and from
// each other) at tray size.
QIcon stateIcon(const std::string& name) {
  const QString file = resourceImage(name);
  if (!file.isEmpty() && std::filesystem::exists(file.toStdString())) return QIcon(file);
  QPixmap logo(resourceImage("logo"));
  if (logo.isNull()) {
    logo = QPixmap(64, 64);
    logo.fill(QColor(79, 124, 255));
  }
  QPixmap image = logo.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  if (name == "logo") return QIcon(image);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF badge(26, 26, 38, 38);
  const QColor fill = name == "logo-attention"      ? QColor(200, 30, 45)
                      : name == "logo-paused-until" ? QColor(200, 110, 0)
                                                    : QColor(70, 78, 90);
  if (name == "logo-paused") {
    // Paused: the logo faded, with the two bars.
    painter.fillRect(image.rect(), QColor(255, 255, 255, 120));
  }
  painter.setPen(QPen(Qt::white, 3));
  painter.setBrush(fill);
  painter.drawEllipse(badge);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::white);
  const QPointF c = badge.center();
  if (name == "logo-attention") {
    painter.drawRoundedRect(QRectF(c.x() - 3, c.y() - 12, 6, 15), 2, 2);
    painter.drawEllipse(QPointF(c.x(), c.y() + 9), 3.5, 3.5);
  } else if (name == "logo-paused-until") {
    painter.setPen(QPen(Qt::white, 3.5, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(c, QPointF(c.x(), c.y() - 11));
    painter.drawLine(c, QPointF(c.x() + 8, c.y() + 4));
  } else {
    painter.drawRect(QRectF(c.x() - 9, c.y() - 10, 6, 20));
    painter.drawRect(QRectF(c.x() + 3, c.y() - 10, 6, 20));
  }
  painter.end();
  return QIcon(image);
}

// Runs `work` on the main thread, after what was queued before it.
void onMainThread(std::function<void()> work) {
  QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
}

QDBusMessage a11yStatusCall(const char* method, const QVariantList& arguments) {
  QDBusMessage call = QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus",
                                                     "org.freedesktop.DBus.Properties", method);
  call.setArguments(arguments);
  return QDBusConnection::sessionBus().call(call, QDBus::Block, 1000);
}

// Room for the state in words above the view's buttons (two lines of a small font).
constexpr int STATUS_LINE_HEIGHT = 36;

// The control view as widgets: the logo over a column of buttons, at the view's frame.
class ControlViewWidget final : public QWidget {
 public:
  ControlViewWidget(std::shared_ptr<View> view, std::function<void()> afterPress)
      : view_(std::move(view)), afterPress_(std::move(afterPress)) {
    setObjectName("ControlView");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 12, 16, 12);
    column->setSpacing(4);
    logo_ = new QLabel(this);
    logo_->setAlignment(Qt::AlignCenter);
    logo_->setAccessibleName("Lumaret");
    logo_->setToolTip("Lumaret " LUMARET_VERSION);
    column->addWidget(logo_, 0, Qt::AlignHCenter);
    status_ = new QLabel(this);
    status_->setAlignment(Qt::AlignCenter);
    status_->setWordWrap(true);
    status_->setObjectName("ControlViewStatus");
    column->addWidget(status_);
    column->addSpacing(4);
    buttonColumn_ = column;
    render();
  }

  // Shows the view's current layout: titles and actions follow its state.
  void render() {
    ViewLayout layout = view_->body();
    // The state line comes on top of the view's own frame.
    if (layout.frameWidth > 0 && layout.frameHeight > 0)
      setFixedSize(static_cast<int>(layout.frameWidth),
                   static_cast<int>(layout.frameHeight) + (layout.status.empty() ? 0 : STATUS_LINE_HEIGHT));
    QPixmap logo(resourceImage(layout.logoImageName));
    if (!logo.isNull())
      logo_->setPixmap(logo.scaled(static_cast<int>(layout.logoWidth), static_cast<int>(layout.logoHeight),
                                   Qt::KeepAspectRatio, Qt::SmoothTransformation));
    logo_->setFixedSize(static_cast<int>(layout.logoWidth), static_cast<int>(layout.logoHeight));
    status_->setText(QString::fromStdString(layout.status));
    status_->setAccessibleName(QString::fromStdString(layout.status));
    status_->setVisible(!layout.status.empty());
    while (buttons_.size() < layout.buttons.size()) {
      size_t index = buttons_.size();
      auto* button = new QPushButton(this);
      button->setFlat(true);
      button->setCursor(Qt::PointingHandCursor);
      button->setStyleSheet(
          "QPushButton { text-align: center; padding: 3px 8px; border-radius: 4px; }"
          "QPushButton:hover { background: palette(highlight); color: palette(highlighted-text); }");
      QObject::connect(button, &QPushButton::clicked, button, [this, index] { press(index); });
      buttonColumn_->addWidget(button);
      buttons_.push_back(button);
    }
    for (size_t i = 0; i < buttons_.size(); ++i) {
      bool shown = i < layout.buttons.size();
      buttons_[i]->setVisible(shown);
      if (shown) {
        QString title = QString::fromStdString(layout.buttons[i].title);
        buttons_[i]->setText(title);
        buttons_[i]->setAccessibleName(title);
      }
    }
    presses_.clear();
    for (auto& button : layout.buttons) presses_.push_back(button.press);
  }

 private:
  void press(size_t index) {
    if (index >= presses_.size()) return;
    auto action = presses_[index];
    if (action) action();
    if (afterPress_) afterPress_();
  }

  std::shared_ptr<View> view_;
  std::function<void()> afterPress_;
  QLabel* logo_ = nullptr;
  QLabel* status_ = nullptr;
  QVBoxLayout* buttonColumn_ = nullptr;
  std::vector<QPushButton*> buttons_;
  std::vector<std::function<void()>> presses_;
};

}  // namespace

bool accessibilityBusEnabled() {
  if (!QDBusConnection::sessionBus().isConnected()) return false;
  QDBusReply<QVariant> reply = a11yStatusCall("Get", {QString("org.a11y.Status"), QString("IsEnabled")});
  return reply.isValid() && reply.value().toBool();
}

bool enableAccessibilityBus() {
  if (!QDBusConnection::sessionBus().isConnected()) return false;
  QDBusMessage reply = a11yStatusCall(
      "Set", {QString("org.a11y.Status"), QString("IsEnabled"), QVariant::fromValue(QDBusVariant(true))});
  return reply.type() == QDBusMessage::ReplyMessage;
}

struct QtShell::State : MainQueue,
                        AlertPanel,
                        Workspace,
                        ServiceManagement,
                        Permissions,
                        StatusBar,
                        Application {
  Options options;
  InstanceLock instances{InstanceLock::defaultFolder()};
  std::shared_ptr<Menu> menu;
  QSystemTrayIcon* tray = nullptr;
  QMenu* trayMenu = nullptr;
  QWidget* window = nullptr;
  QTimer* trayWatch = nullptr;                 // looks for a tray while the window stands in
  std::unique_ptr<ShellStatusItem> shellItem;  // GNOME: the item in the top bar, drawn by the extension
  QTimer* shellWatch = nullptr;                // looks for the extension while the window stands in
  std::string image = "logo";
  // The control view in the tray's menu: a line with the state in words, then its buttons
  // as the menu's own items, which the keyboard reaches and the accessibility tree names.
  struct TrayView {
    std::shared_ptr<View> view;
    QAction* status = nullptr;
    std::vector<QAction*> buttons;
    std::vector<std::function<void()>> presses;
  };
  std::vector<std::shared_ptr<TrayView>> trayViews;

  explicit State(Options o) : options(o) {}

  // MainQueue
  void async(std::function<void()> work) override { onMainThread(std::move(work)); }
  void asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) override {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
    onMainThread([ms, work = std::move(work)]() mutable {
      QTimer::singleShot(std::chrono::milliseconds(ms), Qt::PreciseTimer, qApp, std::move(work));
    });
  }

  // AlertPanel
  ModalResponse runModal(const Alert& alert) override {
    // Widgets live on the main thread: a caller elsewhere waits for the answer there.
    if (QThread::currentThread() != qApp->thread()) {
      ModalResponse response = NSModalResponseAbort;
      QMetaObject::invokeMethod(
          qApp, [&] { response = runModal(alert); }, Qt::BlockingQueuedConnection);
      return response;
    }
    QMessageBox box;
    box.setWindowTitle("Lumaret");
    box.setText(QString::fromStdString(alert.messageText));
    box.setInformativeText(QString::fromStdString(alert.informativeText));
    QPixmap icon(resourceImage(alert.iconImageName.value_or("AppIcon")));
    if (!icon.isNull()) box.setIconPixmap(icon.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    std::vector<QAbstractButton*> buttons;
    // One role for all keeps the buttons in the order they were added.
    for (const auto& title : alert.buttons)
      buttons.push_back(box.addButton(QString::fromStdString(title), QMessageBox::ActionRole));
    if (buttons.empty()) buttons.push_back(box.addButton("OK", QMessageBox::ActionRole));
    box.setDefaultButton(static_cast<QPushButton*>(buttons.front()));
    box.exec();
    for (size_t i = 0; i < buttons.size(); ++i)
      if (box.clickedButton() == buttons[i]) return NSAlertFirstButtonReturn + static_cast<ModalResponse>(i);
    return NSModalResponseAbort;
  }

  // Workspace
  bool openURL(const std::string& url) override {
    QUrl address(QString::fromStdString(url), QUrl::StrictMode);
    if (!address.isValid()) return false;
    shellLog().log("Opening %@", url);
    return QDesktopServices::openUrl(address);
  }
  void activateFileViewerSelectingURLs(const std::vector<Path>& urls) override {
    if (urls.empty()) return;
    QStringList uris;
    for (const auto& url : urls) uris << QUrl::fromLocalFile(QString::fromStdString(url.string())).toString();
    // The desktop's file-manager service selects the items; without one, the folder opens.
    QDBusInterface fileManager("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                               "org.freedesktop.FileManager1", QDBusConnection::sessionBus());
    fileManager.setTimeout(2000);
    if (fileManager.isValid()) {
      QDBusMessage reply = fileManager.call("ShowItems", uris, QString());
      if (reply.type() == QDBusMessage::ReplyMessage) return;
    }
    for (const auto& url : urls) {
      shellLog().log("Opening %@", url.string());
      QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(url.string())));
    }
  }
  std::vector<RunningApplication> runningApplications() override {
    std::optional<std::string> identifier = mainBundle().bundleIdentifier();
    std::vector<RunningApplication> list{{identifier, ::getpid()}};
    std::optional<pid_t> holder = instances.holder(identifier.value_or(""));
    if (holder && *holder != ::getpid()) list.push_back({identifier, *holder});
    return list;
  }

  // ServiceManagement
  std::unique_ptr<SMAppService> mainAppService() override {
    Path program = platform::posix::loginItemProgram(executable_path(), LUMARET_LAUNCHER);
    bool installed = program != executable_path();
    return std::make_unique<AutostartEntry>(AutostartEntry::defaultLocation(), program, installed);
  }

  // Permissions
  bool AXIsProcessTrusted() override { return accessibilityBusEnabled(); }
  bool AXIsProcessTrustedWithOptions(bool prompt) override {
    if (accessibilityBusEnabled()) return true;
    if (!prompt) return false;
    const auto tell = [this](std::string message, std::string informative) {
      Alert alert;
      alert.messageText = std::move(message);
      alert.informativeText = std::move(informative);
      alert.addButtonWithTitle("OK");
      runModal(alert);
    };
    if (!enableAccessibilityBus()) {
      tell(
          "Accessibility could not be turned on",
          "This desktop has no accessibility bus (at-spi2-core). Install it and log in again so that Lumaret "
          "can read the pages of your browsers.");
      return false;
    }
    tell("Accessibility is now on",
         "Browsers expose their pages only when accessibility is on as they start: restart your browsers "
         "(Chromium, Firefox) so that Lumaret can archive their pages.");
    return accessibilityBusEnabled();
  }
  bool CGPreflightScreenCaptureAccess() override {
    return options.gnomeExtensionReady ? options.gnomeExtensionReady() : options.x11Capture;
  }
  std::optional<PermissionInstructions> screenCaptureInstructions() override {
    if (!options.gnomeExtensionReady) return std::nullopt;
    return PermissionInstructions{
        "Lumaret's GNOME Shell extension is not enabled",
        "On GNOME, Lumaret sees your browser windows through its GNOME Shell extension, which was installed "
        "with "
        "Lumaret. Enable it with Extensions (or run \"gnome-extensions enable lumaret@lumaret.app\"), then "
        "log "
        "out and log in once. Lumaret starts capturing as soon as the extension answers."};
  }
  CGDirectDisplayID CGMainDisplayID() override { return 1; }
  bool CGDisplayStreamCreateWithDispatchQueue(CGDirectDisplayID, std::size_t, std::size_t,
                                              std::int32_t) override {
    return options.x11Capture;
  }

  // StatusBar
  class Item final : public StatusItem {
   public:
    explicit Item(State& s) : s_(s) {}
    bool hasButton() override { return true; }
    void setButtonImage(const std::string& name) override {
      s_.image = name;
      if (s_.tray) s_.tray->setIcon(stateIcon(name));
    }
    void setButtonImagePosition(int) override {}
    void setMenu(std::shared_ptr<Menu> menu) override { s_.showMenu(std::move(menu)); }

   private:
    State& s_;
  };
  std::shared_ptr<StatusItem> statusItemWithLength(double) override { return std::make_shared<Item>(*this); }

  ControlViewWidget* makeView(const std::shared_ptr<View>& view, QWidget* parent,
                              std::function<void()> afterPress) {
    auto* widget = new ControlViewWidget(view, std::move(afterPress));
    widget->setParent(parent);
    // The menu owns the widget and may delete it: a change after that shows nothing.
    view->onChange = [widget = QPointer<ControlViewWidget>(widget)] {
      onMainThread([widget] {
        if (widget) widget->render();
      });
    };
    return widget;
  }

  void showMenu(std::shared_ptr<Menu> newMenu) {
    menu = std::move(newMenu);
    if (options.gnomeExtensionReady) return showInShell();
    if (QSystemTrayIcon::isSystemTrayAvailable()) return showInTray();
    // Never unreachable: without a tray the control view gets a small window of its own,
    // until a tray turns up (at login the panel may start after the application).
    shellLog().log("No system tray is available: the control view is shown in a window instead.");
    showInWindow();
    if (!trayWatch) {
      trayWatch = new QTimer(qApp);
      QObject::connect(trayWatch, &QTimer::timeout, qApp, [this] {
        if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
        trayWatch->stop();
        // Gone, not hidden: a hidden window would stay in the accessibility tree with its
        // view's old state.
        if (window) {
          window->hide();
          window->deleteLater();
          window = nullptr;
        }
        showInTray();
      });
      trayWatch->start(2000);
    }
  }

  void showInTray() {
    if (!tray) {
      tray = new QSystemTrayIcon(qApp);
      trayMenu = new QMenu();
      // What a screen reader says as the menu opens.
      trayMenu->setAccessibleName("Lumaret");
      tray->setToolTip("Lumaret " LUMARET_VERSION);
      // The state line is an item the keyboard passes over (it does nothing), drawn as
      // legibly as the others: the menu's only disabled item.
      QPalette palette = trayMenu->palette();
      for (auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, palette.color(QPalette::Active, role));
      trayMenu->setPalette(palette);
      // A left click opens the menu too, as a menu-bar item does.
      QObject::connect(tray, &QSystemTrayIcon::activated, trayMenu,
                       [this](QSystemTrayIcon::ActivationReason why) {
                         if (why == QSystemTrayIcon::Trigger) trayMenu->popup(QCursor::pos());
                       });
    }
    tray->setIcon(stateIcon(image));
    tray->setToolTip("Lumaret " LUMARET_VERSION);
    trayMenu->clear();
    trayViews.clear();
    for (const auto& item : menu->items()) {
      if (!item.view) {
        if (item.title.empty())
          trayMenu->addSeparator();
        else
          QObject::connect(trayMenu->addAction(QString::fromStdString(item.title)), &QAction::triggered,
                           item.action);
        continue;
      }
      auto shown = std::make_shared<TrayView>();
      shown->view = item.view;
      shown->status = trayMenu->addAction(QString());
      shown->status->setEnabled(false);
      trayViews.push_back(shown);
      renderTrayView(*shown);
      std::weak_ptr<TrayView> weak = shown;
      item.view->onChange = [this, weak] {
        onMainThread([this, weak] {
          if (auto v = weak.lock()) renderTrayView(*v);
        });
      };
    }
    tray->setContextMenu(trayMenu);
    tray->show();
    shellLog().log("Status item ready in the system tray.");
  }

  // GNOME: the extension draws the item and asks for its menu; without the extension the
  // control view has its window, until the extension answers.
  void showInShell() {
    if (!shellItem) shellItem = std::make_unique<ShellStatusItem>();
    for (const auto& item : menu->items()) {
      if (item.view) item.view->onChange = [this] { onMainThread([this] { publishToShell(); }); };
    }
    publishToShell();
    if (options.gnomeExtensionReady()) return;
    shellLog().log(
        "Lumaret's GNOME Shell extension does not answer: the control view is shown in a window instead.");
    showInWindow();
    for (const auto& item : menu->items()) {
      if (!item.view) continue;
      auto widgetChange = item.view->onChange;  // the window's widget re-renders, the shell asks again
      item.view->onChange = [this, widgetChange] {
        if (widgetChange) widgetChange();
        onMainThread([this] { publishToShell(); });
      };
    }
    if (!shellWatch) {
      shellWatch = new QTimer(qApp);
      QObject::connect(shellWatch, &QTimer::timeout, qApp, [this] {
        if (!options.gnomeExtensionReady()) return;
        shellWatch->stop();
        if (window) window->hide();
        publishToShell();
      });
      shellWatch->start(2000);
    }
  }

  void publishToShell() {
    if (!shellItem || !menu) return;
    ShellStatus status{"capturing", "Lumaret " LUMARET_VERSION, "", {}};
    for (const auto& item : menu->items()) {
      if (!item.view) {
        status.entries.push_back({item.title, true, item.action});
        continue;
      }
      const ViewLayout layout = item.view->body();
      if (!layout.status.empty()) status.tooltip = "Lumaret: " + layout.status;
      // A pause that ends by itself says when, in the top bar itself.
      if (layout.statusImageName == "logo-paused-until") status.label = layout.status;
      for (const ViewButton& button : layout.buttons) {
        // The control view's toggle offers to capture only while capture is paused.
        if (button.title == "Capture") status.state = "paused";
        status.entries.push_back({button.title, true, button.press});
      }
    }
    if (!CGPreflightScreenCaptureAccess()) {
      status.state = "attention";
      status.tooltip = "Lumaret waits for its GNOME Shell extension";
    }
    shellItem->show(std::move(status));
  }

  // Titles, state and actions follow the view's current layout; the status item's tooltip and
  // image say the same state.
  void renderTrayView(TrayView& shown) {
    ViewLayout layout = shown.view->body();
    const QString status = QString::fromStdString(layout.status);
    shown.status->setText(status);
    shown.status->setVisible(!layout.status.empty());
    QPixmap logo(resourceImage(layout.logoImageName));
    if (!logo.isNull()) {
      QIcon icon;
      icon.addPixmap(logo, QIcon::Normal);
      icon.addPixmap(logo, QIcon::Disabled);
      shown.status->setIcon(icon);
    }
    // New items go, in order, after the state line or the last item already there.
    const QList<QAction*> actions = trayMenu->actions();
    const auto anchor = actions.indexOf(shown.buttons.empty() ? shown.status : shown.buttons.back());
    QAction* next = anchor >= 0 && anchor + 1 < actions.size() ? actions[anchor + 1] : nullptr;
    while (shown.buttons.size() < layout.buttons.size()) {
      const size_t index = shown.buttons.size();
      auto* action = new QAction(trayMenu);
      QObject::connect(action, &QAction::triggered, trayMenu, [&shown, index] {
        if (index < shown.presses.size() && shown.presses[index]) shown.presses[index]();
      });
      trayMenu->insertAction(next, action);
      shown.buttons.push_back(action);
    }
    for (size_t i = 0; i < shown.buttons.size(); ++i) {
      const bool visible = i < layout.buttons.size();
      shown.buttons[i]->setVisible(visible);
      if (visible) shown.buttons[i]->setText(QString::fromStdString(layout.buttons[i].title));
    }
    shown.presses.clear();
    for (auto& button : layout.buttons) shown.presses.push_back(button.press);
    if (!tray) return;
    if (!layout.statusImageName.empty()) tray->setIcon(stateIcon(layout.statusImageName));
    if (!layout.status.empty()) {
      tray->setToolTip("Lumaret: " + status);
      shellLog().log("Status: %{public}s", layout.status);
    }
  }

  void showInWindow() {
    if (!window) {
      window = new QWidget();
      window->setWindowTitle("Lumaret");
      window->setWindowIcon(QIcon(resourceImage(image)));
      new QVBoxLayout(window);
      window->layout()->setContentsMargins(0, 0, 0, 0);
    }
    while (QLayoutItem* old = window->layout()->takeAt(0)) {
      delete old->widget();
      delete old;
    }
    for (const auto& item : menu->items()) {
      if (item.view) window->layout()->addWidget(makeView(item.view, window, nullptr));
      if (item.view || item.title.empty()) continue;
      auto* button = new QPushButton(QString::fromStdString(item.title), window);
      QObject::connect(button, &QPushButton::clicked, item.action);
      window->layout()->addWidget(button);
    }
    window->setFixedSize(window->sizeHint());
    window->show();
  }

  // Application
  void run() override { QApplication::exec(); }
  void terminate() override {
    if (tray) tray->hide();
    currentProcess().exit(0);
  }
};

namespace {
// Qt keeps references to these for the application's whole life.
int gArgc = 1;
char gArg0[] = "Lumaret";
char* gArgv[] = {gArg0, nullptr};
}  // namespace

QtShell::QtShell(Options options) {
  // Where windows are captured through X11, the tray protocol is X11's too: stay on X11 under
  // XWayland. Elsewhere (GNOME on Wayland) Qt picks the session's own platform.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !options.gnomeExtensionReady &&
      !qEnvironmentVariableIsEmpty("DISPLAY"))
    qputenv("QT_QPA_PLATFORM", "xcb");
  // Qt's own event loop, not GLib's: GLib's would dispatch the accessibility client's
  // messages on this thread while the capture thread reads pages through the same client.
  qputenv("QT_NO_GLIB", "1");
  if (!qApp) {
    auto* app = new QApplication(gArgc, gArgv);  // lives until the process ends
    app->setApplicationName("Lumaret");
    app->setApplicationVersion(LUMARET_VERSION);
    app->setQuitOnLastWindowClosed(false);  // closing an alert or the window must not end the application
    app->setWindowIcon(QIcon(resourceImage("AppIcon")));
  }
  state_ = std::make_unique<State>(options);
}

QtShell::~QtShell() = default;

void QtShell::addTo(Platform& platform) {
  State& s = *state_;
  platform.mainQueue = &s;
  platform.alerts = &s;
  platform.workspace = &s;
  platform.serviceManagement = &s;
  platform.permissions = &s;
  platform.statusBar = &s;
  platform.application = &s;
}

}  // namespace lumaret::qtshell
