// The application shell on the simulated desktop: start-up order, login item, alerts,
// the permission watcher, and the control view's actions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/app_delegate.h"
#include "shell/application_menu.h"
#include "shell/permissions_service.h"
#include "shell_world.h"

namespace lumaret {
namespace {

using platform::SMAppServiceStatus;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ShellWorld;

constexpr std::chrono::milliseconds kSecond{1000};

std::vector<std::string> titles(const platform::ViewLayout& layout) {
  std::vector<std::string> result;
  for (const auto& button : layout.buttons) result.push_back(button.title);
  return result;
}

TEST(ActionTypeTest, RawValuesRoundTripAndNothingElseParses) {
  std::vector<std::string> raws;
  for (ActionType action : kAllActionTypes) {
    raws.emplace_back(rawValue(action));
    EXPECT_EQ(actionTypeFromRawValue(rawValue(action)), action);
  }
  EXPECT_THAT(raws, ElementsAre("Toggle", "Search", "Inspect Data", "Learn More", "Quit Lumaret"));
  for (std::string_view other : {"toggle", "Quit", "", "Inspect data", "Search "})
    EXPECT_EQ(actionTypeFromRawValue(other), std::nullopt) << other;
}

TEST(StartUpTest, FirstInstanceRegistersShowsTheMenuAndStartsOnlyWhenTheWatcherRuns) {
  ShellWorld world;
  AppDelegate delegate;
  delegate.applicationDidFinishLaunching();

  EXPECT_EQ(world.process.standardOutput(), "app.lumaret.Lumaret\n");
  EXPECT_THAT(world.log("Lumaret App"), ElementsAre("Service registration successful."));
  EXPECT_EQ(world.shell.statusItemImage(), "logo");
  EXPECT_EQ(world.shell.statusItemImagePosition(), 7);
  auto view = world.shell.controlView();
  ASSERT_TRUE(view);
  EXPECT_THAT(titles(*view), ElementsAre("Pause", "Search", "Inspect Data", "Learn More", "Quit Lumaret"));
  EXPECT_EQ(view->logoImageName, "logo");
  EXPECT_EQ(view->logoWidth, 60);
  EXPECT_EQ(view->frameWidth, 225);
  EXPECT_EQ(view->frameHeight, 225);
  EXPECT_THAT(world.shell.alerts().shown(), IsEmpty());

  // Nothing starts at launch: the watcher's first check comes a second later.
  EXPECT_EQ(world.serverLaunches(), 0);
  EXPECT_FALSE(gIsCapturing);
  world.advance(kSecond);
  EXPECT_THAT(world.log("Lumaret App"), ElementsAre("Service registration successful.",
                                                    "User just granted Screen Capturing Priviledge."));
  EXPECT_EQ(world.serverLaunches(), 1);
  EXPECT_TRUE(gIsCapturing);
  // The watcher has ended.
  world.advance(3 * kSecond);
  EXPECT_EQ(world.serverLaunches(), 1);
}

TEST(StartUpTest, SecondInstanceExitsBeforeAnythingElse) {
  EXPECT_EXIT(
      {
        ShellWorld world;
        world.shell.addRunningApplication({"app.lumaret.Lumaret", 4242});
        world.process.onExit([&](int) {
          std::fprintf(stderr, "statusItems=%d registrations=%d log=%s\n", world.shell.statusItemCount(),
                       world.shell.loginItemRegistrationCount(),
                       world.logWithLevels("Lumaret App").at(0).c_str());
        });
        AppDelegate().applicationDidFinishLaunching();
      },
      ::testing::ExitedWithCode(0), "statusItems=0 registrations=0 log=error: App already running.");
}

TEST(StartUpTest, LoginItemOutcomes) {
  struct Case {
    SMAppServiceStatus status;
    std::optional<platform::Error> failure;
    int registrations;
    std::string line;
  };
  const Case cases[] = {
      {SMAppServiceStatus::enabled, std::nullopt, 0, "default: Service is already registered."},
      {SMAppServiceStatus::requiresApproval, std::nullopt, 0,
       "default: Service registration requires approval."},
      {SMAppServiceStatus::notRegistered, std::nullopt, 1, "default: Service registration successful."},
      {SMAppServiceStatus::notFound, std::nullopt, 1, "default: Service registration successful."},
      {SMAppServiceStatus::notFound, platform::Error{"SMAppServiceErrorDomain", 1, "Operation not permitted"},
       1, "error: Error occurred: Error Domain=SMAppServiceErrorDomain Code=1 \"Operation not permitted\""},
  };
  for (const Case& c : cases) {
    ShellWorld world;
    world.shell.setLoginItemStatus(c.status);
    world.shell.failLoginItemRegistration(c.failure);
    registerLoginItem();
    EXPECT_EQ(world.shell.loginItemRegistrationCount(), c.registrations) << c.line;
    EXPECT_THAT(world.logWithLevels("Lumaret App"), ElementsAre(c.line));
  }
}

TEST(PermissionsTest, AccessibilityAlertAtLaunchThenSilentChecksUntilGranted) {
  ShellWorld world;
  world.shell.setAccessibilityTrusted(false);
  world.shell.alerts().queueResponse(platform::NSAlertFirstButtonReturn);
  AppDelegate delegate;
  delegate.applicationDidFinishLaunching();

  auto shown = world.shell.alerts().shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].messageText, "Accessibility Permissions Required");
  EXPECT_EQ(shown[0].informativeText,
            "To enable full functionality, please grant Accessibility permissions:\n"
            "1. Click \"Open System Preferences\".\n"
            "2. In the Privacy tab, select \"Accessibility\".\n"
            "3. Click the lock icon to make changes.\n"
            "4. Add or enable your app in the list.");
  EXPECT_THAT(shown[0].buttons, ElementsAre("Open System Preferences", "Cancel"));
  EXPECT_EQ(world.shell.accessibilityPromptCount(), 1);
  EXPECT_EQ(world.shell.statusItemCount(), 1);  // already in place while the alert showed

  world.advance(5 * kSecond);
  EXPECT_EQ(world.shell.alerts().shown().size(), 1u);
  EXPECT_EQ(world.serverLaunches(), 0);
  EXPECT_FALSE(gIsCapturing);

  world.shell.setAccessibilityTrusted(true);
  world.advance(kSecond);
  EXPECT_EQ(world.serverLaunches(), 1);
  EXPECT_TRUE(gIsCapturing);
}

TEST(PermissionsTest, ScreenRecordingAlertOncePerRunWhateverTheAnswer) {
  for (auto answer : {platform::NSAlertFirstButtonReturn, platform::NSAlertSecondButtonReturn}) {
    ShellWorld world;
    world.shell.setScreenCaptureGranted(false);
    world.shell.alerts().queueResponse(answer);
    schedulePermissionCheck(std::make_shared<PermissionsService>());
    world.advance(kSecond);
    auto shown = world.shell.alerts().shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].messageText, "Screen Recording Permissions Required");
    EXPECT_EQ(shown[0].informativeText,
              "To enable full functionality, please grant Screen Recording permissions:\n"
              "1. Click \"Open System Preferences\".\n"
              "2. In the Privacy tab, select \"Screen & System Audio Recording\".\n"
              "3. Click the lock icon to make changes.\n"
              "4. Add or enable your app in the list.\n"
              "5. Hit 'Quit & Reopen the app\"");
    EXPECT_EQ(world.shell.displayStreamCount(), answer == platform::NSAlertFirstButtonReturn ? 1 : 0);

    world.advance(3 * kSecond);
    EXPECT_EQ(world.shell.alerts().shown().size(), 1u);
    EXPECT_EQ(world.serverLaunches(), 0);
    world.shell.setScreenCaptureGranted(true);
    world.advance(kSecond);
    EXPECT_EQ(world.serverLaunches(), 1);
  }
}

TEST(ControlViewTest, ToggleTitlesLogsAndPersistedAction) {
  ShellWorld world;
  ApplicationMenu menu;
  menu.createMenu();
  auto& view = *menu.contentView;
  EXPECT_EQ(view.actionType(), ActionType::toggle);  // nothing stored yet

  // Capture not started yet (permissions pending): the first press starts it, title stays.
  ASSERT_TRUE(world.shell.controlView() == std::nullopt);  // the menu is not on a status item here
  view.press(ActionType::toggle);
  world.desktop.waitForIdle();
  EXPECT_TRUE(gIsCapturing);
  EXPECT_EQ(titles(view.body())[0], "Pause");

  view.press(ActionType::toggle);
  world.desktop.waitForIdle();
  EXPECT_FALSE(gIsCapturing);
  EXPECT_EQ(titles(view.body())[0], "Capture");
  view.press(ActionType::toggle);
  world.desktop.waitForIdle();
  EXPECT_EQ(titles(view.body())[0], "Pause");
  EXPECT_THAT(world.log("Content View"), ElementsAre("Start action", "Pause action", "Start action"));
  EXPECT_EQ(platform::standardUserDefaults().stringForKey("ActionType"), "Toggle");
}

TEST(ControlViewTest, SearchLearnMoreAndInspect) {
  ShellWorld world;
  ApplicationMenu menu;
  menu.createMenu();
  auto& view = *menu.contentView;
  view.press(ActionType::search);
  view.press(ActionType::learnMore);
  world.desktop.waitForIdle();
  auto opened = world.shell.openedURLs();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_THAT(opened, ::testing::UnorderedElementsAre("http://127.0.0.1:5000/",
                                                      ::testing::EndsWith("/Contents/Resources/README.md")));

  view.press(ActionType::inspect);
  world.desktop.waitForIdle();
  EXPECT_EQ(platform::standardUserDefaults().stringForKey("ActionType"), "Inspect Data");
  ASSERT_EQ(world.shell.revealedItems().size(), 1u);
  EXPECT_EQ(world.shell.revealedItems()[0].string(), world.appDataPath());
  EXPECT_THAT(world.log("Content View"), ElementsAre("Inspect action"));
}

TEST(ControlViewTest, QuitPausesCaptureStopsTheServerThenTerminates) {
  ShellWorld world;
  ApplicationMenu menu;
  menu.createMenu();
  startCapturing();
  menu.contentView->press(ActionType::quit);
  world.desktop.waitForIdle();
  EXPECT_FALSE(gIsCapturing);
  EXPECT_THAT(world.log("Content View"), ElementsAre("Quit action"));
  // stopServer asked the system for the port's listeners.
  EXPECT_FALSE(world.processes.launches().empty());
  EXPECT_FALSE(world.shell.terminated());  // terminate goes back to the main thread
  world.desktop.runMainQueue();
  EXPECT_TRUE(world.shell.terminated());
}

// The menu's plain items, below the control view.
bool pressMenuItem(ApplicationMenu& menu, const std::string& title) {
  for (const auto& item : menu.menu->items()) {
    if (item.view || item.title != title) continue;
    item.action();
    return true;
  }
  return false;
}

TEST(StatusMenuTest, PrivacyOpensItsViewBelowTheControlView) {
  ShellWorld world;
  AppDelegate delegate;
  delegate.applicationDidFinishLaunching();
  EXPECT_THAT(world.shell.menuItemTitles(), ElementsAre("Privacy…", "Pause for an hour"));
  ASSERT_TRUE(world.shell.pressMenuItem("Privacy…"));
  EXPECT_THAT(world.shell.openedURLs(), ElementsAre("http://127.0.0.1:5000/privacy"));
}

TEST(StatusMenuTest, PauseForAnHourResumesByItselfUnlessTheToggleWasPressed) {
  ShellWorld world;
  ApplicationMenu menu;
  menu.createMenu();
  auto& view = *menu.contentView;
  startCapturing();
  ASSERT_TRUE(pressMenuItem(menu, "Pause for an hour"));
  EXPECT_FALSE(gIsCapturing);
  EXPECT_EQ(titles(view.body())[0], "Capture");
  world.advance(std::chrono::minutes(59));
  EXPECT_FALSE(gIsCapturing);
  world.advance(std::chrono::minutes(1));
  EXPECT_TRUE(gIsCapturing);
  EXPECT_EQ(titles(view.body())[0], "Pause");
  EXPECT_THAT(world.log("Content View"),
              ElementsAre("Pause for an hour action", "Pause over, capture resumed"));

  // Capture and Pause pressed during the hour: the user's last word holds.
  ASSERT_TRUE(pressMenuItem(menu, "Pause for an hour"));
  view.press(ActionType::toggle);
  world.desktop.waitForIdle();
  view.press(ActionType::toggle);
  world.desktop.waitForIdle();
  world.advance(std::chrono::hours(2));
  EXPECT_FALSE(gIsCapturing);
  EXPECT_EQ(titles(view.body())[0], "Capture");
}

}  // namespace
}  // namespace lumaret
