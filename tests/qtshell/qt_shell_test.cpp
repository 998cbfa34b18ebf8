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
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app_kit.h"
#include "platform/permissions.h"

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

}  // namespace
}  // namespace lumaret::qtshell
