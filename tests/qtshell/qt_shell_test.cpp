// The Qt shell's alerts and permissions, on Qt's offscreen platform with a private session
// bus: the accessibility permission follows the desktop's real accessibility bus.
#include "platform/linux/qt_shell.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCall>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app_kit.h"
#include "platform/permissions.h"
#include "platform/status_bar.h"

namespace lumaret::qtshell {
namespace {

using namespace lumaret::platform;

// A session bus of our own for one test process; the accessibility bus launcher is started
// on it by activation, as on a desktop.
class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    // The launcher keeps its switch in the desktop's settings: a memory store starts off
    // and leaves the user's own settings alone.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    FILE* daemon = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (!daemon) return;
    char line[512];
    if (std::fgets(line, sizeof line, daemon)) address_ = trimmed(line);
    if (std::fgets(line, sizeof line, daemon)) pid_ = std::atoi(line);
    ::pclose(daemon);
    if (!address_.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateSessionBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  bool started() const { return !address_.empty() && pid_ > 0; }

 private:
  static std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  std::string address_;
  pid_t pid_ = 0;
};

// What an alert showed, and which of its buttons was pressed.
struct SeenAlert {
  std::string text, informativeText;
  std::vector<std::string> buttons;
};

// Presses button `index` of the next modal message box once it is shown.
void pressWhenShown(size_t index, SeenAlert* seen) {
  QTimer::singleShot(20, [index, seen] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return pressWhenShown(index, seen);
    seen->text = box->text().toStdString();
    seen->informativeText = box->informativeText().toStdString();
    for (auto* button : box->buttons()) seen->buttons.push_back(button->text().toStdString());
    // The box lists its buttons in the order they were added (one role for all).
    box->buttons().at(static_cast<qsizetype>(index))->click();
  });
}

class QtShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ASSERT_TRUE(bus_.started()) << "dbus-daemon could not start";
  }
  QtShell& shell(bool x11Capture = true, std::function<bool()> gnomeExtensionReady = {}) {
    installed_.reset();
    shell_ = std::make_unique<QtShell>(
        QtShell::Options{.x11Capture = x11Capture, .gnomeExtensionReady = std::move(gnomeExtensionReady)});
    Platform platform;
    shell_->addTo(platform);
    installed_.emplace(platform);
    return *shell_;
  }

  PrivateSessionBus bus_;
  std::unique_ptr<QtShell> shell_;
  std::optional<InstalledPlatform> installed_;
};

TEST_F(QtShellTest, AlertsKeepButtonOrderAndAnswerFromTheFirstButton) {
  shell();
  Alert alert;
  alert.messageText = "Port 5000 is taken";
  alert.informativeText = "Stop the other program?";
  alert.addButtonWithTitle("Yes");
  alert.addButtonWithTitle("No");
  for (size_t pressed : {0u, 1u}) {
    SeenAlert seen;
    pressWhenShown(pressed, &seen);
    EXPECT_EQ(lumaret::platform::alertPanel().runModal(alert),
              NSAlertFirstButtonReturn + static_cast<int>(pressed));
    EXPECT_EQ(seen.text, "Port 5000 is taken");
    EXPECT_EQ(seen.informativeText, "Stop the other program?");
    EXPECT_EQ(seen.buttons, (std::vector<std::string>{"Yes", "No"}));
  }

  // Asked from another thread, the alert still shows on the main thread and answers there.
  SeenAlert seen;
  pressWhenShown(1, &seen);
  ModalResponse answer = 0;
  QEventLoop mainLoop;
  std::thread caller([&] {
    answer = lumaret::platform::alertPanel().runModal(alert);
    QMetaObject::invokeMethod(&mainLoop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  mainLoop.exec();
  caller.join();
  EXPECT_EQ(answer, NSAlertSecondButtonReturn);
  EXPECT_EQ(seen.text, "Port 5000 is taken");
}

TEST_F(QtShellTest, AccessibilityIsTrustedWhenTheBusIsOnAndThePromptTurnsItOn) {
  shell();
  Permissions& permissions = lumaret::platform::permissions();
  // A fresh desktop session has the accessibility bus off.
  EXPECT_FALSE(accessibilityBusEnabled());
  EXPECT_FALSE(permissions.AXIsProcessTrusted());
  EXPECT_FALSE(permissions.AXIsProcessTrustedWithOptions(false));
  EXPECT_FALSE(accessibilityBusEnabled()) << "asking without a prompt changed nothing";

  SeenAlert seen;
  pressWhenShown(0, &seen);
  EXPECT_TRUE(permissions.AXIsProcessTrustedWithOptions(true));
  EXPECT_EQ(seen.text, "Accessibility is now on");
  EXPECT_NE(seen.informativeText.find("restart your browsers"), std::string::npos) << seen.informativeText;
  EXPECT_TRUE(accessibilityBusEnabled());
  EXPECT_TRUE(permissions.AXIsProcessTrusted());
}

TEST_F(QtShellTest, ScreenRecordingIsGrantedWhereWindowsCanBeCaptured) {
  for (bool x11 : {true, false}) {
    shell(x11);
    Permissions& permissions = lumaret::platform::permissions();
    EXPECT_EQ(permissions.CGPreflightScreenCaptureAccess(), x11);
    EXPECT_EQ(permissions.CGDisplayStreamCreateWithDispatchQueue(permissions.CGMainDisplayID(), 1, 1, 0),
              x11);
    EXPECT_FALSE(permissions.screenCaptureInstructions()) << "X11 keeps the usual steps";
  }
}

TEST_F(QtShellTest, OnGnomeScreenRecordingWaitsForTheExtensionAndSaysHowToEnableIt) {
  bool enabled = false;
  shell(false, [&] { return enabled; });
  Permissions& permissions = lumaret::platform::permissions();
  EXPECT_FALSE(permissions.CGPreflightScreenCaptureAccess());
  std::optional<lumaret::platform::PermissionInstructions> instructions =
      permissions.screenCaptureInstructions();
  ASSERT_TRUE(instructions);
  EXPECT_NE(instructions->informativeText.find("gnome-extensions enable lumaret@lumaret.app"),
            std::string::npos);
  EXPECT_NE(instructions->informativeText.find("log in"), std::string::npos);
  // Asked afresh: the extension enabled later grants it without a restart.
  enabled = true;
  EXPECT_TRUE(permissions.CGPreflightScreenCaptureAccess());
}

// The control view's toggle, as the application's view gives it.
class ToggleView final : public View {
 public:
  ViewLayout body() override {
    ViewLayout layout;
    if (pausedUntil) {
      layout.status = "Paused until 14:30";
      layout.statusImageName = "logo-paused-until";
    }
    layout.buttons.push_back({capturing ? "Pause" : "Capture", [this] {
                                capturing = !capturing;
                                changed();
                              }});
    return layout;
  }
  void pauseUntilAnHour() {
    capturing = false;
    pausedUntil = true;
    changed();
  }
  bool capturing = true;
  bool pausedUntil = false;
};

TEST_F(QtShellTest, OnGnomeTheTopBarItemShowsTheControlViewAndItsClicksReachTheApplication) {
  shell(false, [] { return true; });
  auto view = std::make_shared<ToggleView>();
  auto menu = std::make_shared<Menu>();
  bool hourPause = false;
  menu->addViewItem(view);
  menu->addSeparator();
  menu->addItem("Pause for an Hour", [&] { hourPause = true; });
  systemStatusBar().statusItemWithLength(NSVariableStatusItemLength)->setMenu(menu);

  // The extension's side: another connection to the bus, asking as the top bar does.
  QDBusConnection shellSide = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "shell-side");
  auto call = [&](const QString& member, const QList<QVariant>& arguments = {}) {
    QDBusMessage message = QDBusMessage::createMethodCall(
        "app.lumaret.Lumaret", "/app/lumaret/Lumaret/StatusItem", "app.lumaret.Lumaret.StatusItem1", member);
    message.setArguments(arguments);
    QDBusPendingCall pending = shellSide.asyncCall(message, 5000);
    while (!pending.isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return pending.reply();
  };
  auto layout = [&] {
    QDBusMessage reply = call("GetLayout");
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    std::string text;
    if (reply.arguments().size() != 4) return text;
    text = reply.arguments()[0].toString().toStdString() + ":";
    if (const QString label = reply.arguments()[2].toString(); !label.isEmpty())
      text += " <" + label.toStdString() + ">";
    const QDBusArgument entries = reply.arguments()[3].value<QDBusArgument>();
    entries.beginArray();
    while (!entries.atEnd()) {
      QString title;
      bool enabled = false;
      entries.beginStructure();
      entries >> title >> enabled;
      entries.endStructure();
      text += " [" + title.toStdString() + (enabled ? "" : " (off)") + "]";
    }
    entries.endArray();
    return text;
  };
  EXPECT_EQ(layout(), "capturing: [Pause] [] [Pause for an Hour]");
  // A click on the toggle pauses, and the item shows it at the shell's next ask.
  EXPECT_EQ(call("Activate", {QVariant::fromValue(0u)}).type(), QDBusMessage::ReplyMessage);
  EXPECT_FALSE(view->capturing);
  EXPECT_EQ(layout(), "paused: [Capture] [] [Pause for an Hour]");
  EXPECT_EQ(call("Activate", {QVariant::fromValue(2u)}).type(), QDBusMessage::ReplyMessage);
  EXPECT_TRUE(hourPause);
  // A pause that ends by itself shows its end beside the icon.
  view->pauseUntilAnHour();
  EXPECT_EQ(layout(), "paused: <Paused until 14:30> [Capture] [] [Pause for an Hour]");
  // An index past the menu does nothing.
  EXPECT_EQ(call("Activate", {QVariant::fromValue(9u)}).type(), QDBusMessage::ReplyMessage);
}

}  // namespace
}  // namespace lumaret::qtshell
