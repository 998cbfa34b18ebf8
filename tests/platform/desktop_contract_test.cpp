// The simulated desktop answers the desktop contract as the real desktops do.
#include "support/desktop_contract.h"

#include <gtest/gtest.h>

#include "platform/sim/sim_desktop.h"

namespace lumaret::platform::sim {
namespace {

namespace contract = lumaret::testing::contract;

TEST(SimDesktopContract, AnswersTheContractScene) {
  for (const char* browser : {"Chromium", "Firefox"}) {
    SCOPED_TRACE(browser);
    SimDesktop desktop;
    desktop.addApplication({browser, 10, ""});
    const contract::Scene scene{"http://127.0.0.1:1/contract.html",
                                {"http://127.0.0.1:1/twin-a.html", "http://127.0.0.1:1/twin-b.html"}};
    SimWindow main = makeWindow(1, 10, contract::kContractTitle, CGRectMake(0, 0, 64, 48));
    main.page = contract::contractSimPage(scene.contractAddress);
    desktop.addWindow(main);
    SimWindow hidden = makeWindow(2, 10, contract::kPrivateTitle);
    hidden.isPrivate = true;
    desktop.addWindow(hidden);
    SimWindow minimised = makeWindow(3, 10, contract::kMinimisedTitle);
    minimised.onScreen = false;
    desktop.addWindow(minimised);
    for (int which = 0; which < 2; ++which) {
      SimWindow twin = makeWindow(4 + which, 10, contract::kTwinTitle, CGRectMake(100.0 * which, 0, 64, 48));
      twin.page = SimPage::withTexts(scene.twinAddresses[which], contract::kTwinTitle,
                                     {std::string("Twin words ") + contract::kTwinWords[which]});
      desktop.addWindow(twin);
    }
    desktop.install();
    contract::expectDesktopContract(scene);
  }
}

}  // namespace
}  // namespace lumaret::platform::sim
