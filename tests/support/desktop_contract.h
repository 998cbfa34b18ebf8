#pragma once
// What every desktop backend answers alike, whatever desktop it speaks to: one scene of browser
// windows and one table of page cases, checked through the three families the capture uses
// (browser windows, pages, pictures). A backend's test shows the scene with its own means (the
// simulated desktop's scene, real browsers on a headless desktop) and then runs
// expectDesktopContract with the backend installed.
//
// The scene: a window titled kContractTitle showing contractPageHtml() (or, simulated, a
// document built by each case's `simulate`) at `contractAddress`; a private window titled
// kPrivateTitle; a minimised window titled kMinimisedTitle; and two windows titled kTwinTitle,
// at different places, showing `twinAddresses` (the first with kTwinWords[0], the second with
// kTwinWords[1]).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/browser_windows.h"
#include "platform/document_text.h"
#include "platform/pages.h"
#include "platform/sim/sim_desktop.h"
#include "platform/window_capture.h"

namespace lumaret::testing::contract {

inline constexpr const char* kContractTitle = "Contract Page";
inline constexpr const char* kPrivateTitle = "Private Contract";
inline constexpr const char* kMinimisedTitle = "Minimised Contract";
inline constexpr const char* kTwinTitle = "Twin Page";
inline constexpr const char* kTwinWords[2] = {"twinalpha", "twinbeta"};
// The iframe's page; served beside the contract page at "/frame.html".
inline constexpr const char* kFrameHtml = "<html><body><p>Inside frame kiwi</p></body></html>";

// Longer than the capture's word limit for a new address: a backend reads it all.
inline constexpr int kLongParagraphs = 105;
inline constexpr int kWordsPerParagraph = 100;

struct PageCase {
  const char* name;
  std::string html;  // a part of the page's body
  // The same part in the simulated desktop: nodes below the document (node 0).
  std::function<void(platform::sim::SimPage&)> simulate;
  std::vector<std::string> wordsInOrder;  // come in this order among the page's words
  std::vector<std::string> never;         // no text run holds these
};

inline std::vector<PageCase> pageCases() {
  using Kind = platform::sim::SimNode::Kind;
  const std::string object(platform::kObjectReplacement);
  std::string longHtml;
  for (int p = 0; p < kLongParagraphs; ++p) {
    std::string words;
    for (int w = 0; w < kWordsPerParagraph; ++w) words += w == 0 && p == 0 ? "longstart " : "filler ";
    if (p == kLongParagraphs - 1) words += "longend";
    longHtml += "<p>" + words + "</p>";
  }
  return {
      {"a link inside a paragraph",
       "<p>Read the <a href='#m'>manual</a> now.</p>",
       [object](platform::sim::SimPage& page) {
         page.add(page.add(0, Kind::text, "Read the " + object + " now."), Kind::text, "manual");
       },
       {"Read", "the", "manual", "now."},
       {}},
      {"an iframe",
       "<p>Before frame</p><iframe src='/frame.html' width='300' height='60'></iframe><p>After frame</p>",
       [](platform::sim::SimPage& page) {
         page.add(0, Kind::text, "Before frame");
         page.add(page.add(0, Kind::group), Kind::text, "Inside frame kiwi");
         page.add(0, Kind::text, "After frame");
       },
       {"Before", "Inside", "kiwi", "After"},
       {}},
      {"a password field",
       "<form><p>Sign in here</p><input type='password' value='hunter2secret'></form>",
       [](platform::sim::SimPage& page) {
         page.add(0, Kind::text, "Sign in here");
         page.add(page.add(0, Kind::password, "hunter2secret"), Kind::text, "\u25CF\u25CF\u25CF");
       },
       {"Sign", "in", "here"},
       {"hunter2secret", "\u2022", "\u25CF"}},
      {"right-to-left and CJK text",
       "<p dir='rtl'>\u05E9\u05DC\u05D5\u05DD "
       "\u05E2\u05D5\u05DC\u05DD</p><p>\u65E5\u672C\u8A9E\u306E\u30DA\u30FC\u30B8</p>",
       [](platform::sim::SimPage& page) {
         page.add(0, Kind::text, "\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD");
         page.add(0, Kind::text, "\u65E5\u672C\u8A9E\u306E\u30DA\u30FC\u30B8");
       },
       {"\u05E9\u05DC\u05D5\u05DD", "\u05E2\u05D5\u05DC\u05DD", "\u65E5\u672C\u8A9E\u306E\u30DA\u30FC\u30B8"},
       {}},
      {"a page longer than the word limit",
       longHtml,
       [](platform::sim::SimPage& page) {
         for (int p = 0; p < kLongParagraphs; ++p) {
           std::string words;
           for (int w = 0; w < kWordsPerParagraph; ++w) words += w == 0 && p == 0 ? "longstart " : "filler ";
           if (p == kLongParagraphs - 1) words += "longend";
           page.add(0, Kind::text, words);
         }
       },
       {"longstart", "longend"},
       {}},
  };
}

inline std::string contractPageHtml() {
  std::string html = std::string("<!doctype html><html><head><meta charset='utf-8'><title>") +
                     kContractTitle + "</title></head><body>";
  for (const PageCase& c : pageCases()) html += "<section>" + c.html + "</section>";
  return html + "</body></html>";
}

inline platform::sim::SimPage contractSimPage(const std::string& address) {
  platform::sim::SimPage page;
  page.address = address;
  page.title = kContractTitle;
  page.add(0, platform::sim::SimNode::Kind::group);
  for (const PageCase& c : pageCases()) c.simulate(page);
  return page;
}

inline std::string twinPageHtml(int which) {
  return std::string("<!doctype html><html><head><meta charset='utf-8'><title>") + kTwinTitle +
         "</title></head><body><p>Twin words " + kTwinWords[which] + "</p></body></html>";
}

inline std::vector<std::string> wordsOf(const std::vector<std::string>& runs) {
  std::vector<std::string> words;
  for (const std::string& run : runs) {
    std::istringstream in(run);
    for (std::string word; in >> word;) words.push_back(word);
  }
  return words;
}

// Whether `wanted` come in this order (not necessarily next to each other) among `words`.
inline bool inOrder(const std::vector<std::string>& words, const std::vector<std::string>& wanted) {
  auto at = words.begin();
  for (const std::string& w : wanted) {
    at = std::find(at, words.end(), w);
    if (at == words.end()) return false;
    ++at;
  }
  return true;
}

struct Scene {
  std::string contractAddress;
  std::string twinAddresses[2];
};

inline std::vector<platform::BrowserWindow> titled(const std::vector<platform::BrowserWindow>& windows,
                                                   const std::string& title) {
  std::vector<platform::BrowserWindow> out;
  for (const platform::BrowserWindow& w : windows)
    if (w.title == title) out.push_back(w);
  return out;
}

inline void expectDesktopContract(const Scene& scene) {
  using namespace platform;
  const auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };
  Expected<std::vector<BrowserWindow>, Error> listed = browserWindows().list();
  ASSERT_TRUE(listed) << listed.error().localizedDescription;

  // The page cases, all on one page.
  const std::vector<BrowserWindow> main = titled(*listed, kContractTitle);
  ASSERT_EQ(main.size(), 1u) << "the contract page's window, listed once";
  EXPECT_FALSE(main[0].isPrivate);
  EXPECT_FALSE(main[0].minimised);
  PageReading page = pages().read(main[0]);
  ASSERT_TRUE(page) << "the contract page is readable";
  EXPECT_EQ(page->address, scene.contractAddress);
  const std::vector<std::string> words = wordsOf(page->textRuns);
  for (const PageCase& c : pageCases()) {
    EXPECT_TRUE(inOrder(words, c.wordsInOrder)) << c.name;
    for (const std::string& secret : c.never)
      for (const std::string& run : page->textRuns) EXPECT_EQ(run.find(secret), std::string::npos) << c.name;
  }
  EXPECT_GE(words.size(), std::size_t(kLongParagraphs * kWordsPerParagraph)) << "the whole long page is read";
  EXPECT_TRUE(std::none_of(page->textRuns.begin(), page->textRuns.end(),
                           [](const std::string& run) { return run.empty(); }));
  PageReading withoutText = pages().readWithoutText(main[0]);
  ASSERT_TRUE(withoutText);
  EXPECT_EQ(withoutText->address, scene.contractAddress);
  EXPECT_TRUE(withoutText->textRuns.empty());

  // One window described again a while after the list: as the list gave it; nothing for a
  // window that is not there.
  const std::optional<BrowserWindow> again = browserWindows().describe(main[0].id);
  ASSERT_TRUE(again) << "the contract page's window, described again";
  EXPECT_EQ(again->title, main[0].title);
  EXPECT_EQ(again->frame, main[0].frame);
  EXPECT_EQ(again->pid, main[0].pid);
  EXPECT_TRUE(again->described);
  EXPECT_FALSE(browserWindows().describe(std::numeric_limits<WindowId>::max()));

  WindowPicture picture = windowCapture().capture(main[0], deadline());
  ASSERT_TRUE(picture) << "the contract page's pixels";
  EXPECT_EQ(double((*picture)->width), main[0].frame.width);
  EXPECT_EQ(double((*picture)->height), main[0].frame.height);
  EXPECT_EQ((*picture)->rgba.size(), (*picture)->width * (*picture)->height * 4);

  // A private window: listed as private.
  const std::vector<BrowserWindow> hidden = titled(*listed, kPrivateTitle);
  ASSERT_EQ(hidden.size(), 1u) << "the private window, listed once";
  EXPECT_TRUE(hidden[0].isPrivate);

  // A minimised window: left out or flagged, and no picture of it.
  for (const BrowserWindow& w : titled(*listed, kMinimisedTitle)) {
    EXPECT_TRUE(w.minimised);
    EXPECT_FALSE(windowCapture().capture(w, deadline()));
  }

  // Two windows of one browser with one title: each its own page.
  const std::vector<BrowserWindow> twins = titled(*listed, kTwinTitle);
  ASSERT_EQ(twins.size(), 2u);
  EXPECT_NE(twins[0].id, twins[1].id);
  EXPECT_EQ(twins[0].pid, twins[1].pid);
  std::set<std::string> addresses;
  for (const BrowserWindow& twin : twins) {
    PageReading twinPage = pages().read(twin);
    ASSERT_TRUE(twinPage);
    addresses.insert(twinPage->address);
    const int which = twinPage->address == scene.twinAddresses[0] ? 0 : 1;
    EXPECT_TRUE(inOrder(wordsOf(twinPage->textRuns), {kTwinWords[which]})) << twinPage->address;
    EXPECT_FALSE(inOrder(wordsOf(twinPage->textRuns), {kTwinWords[1 - which]})) << twinPage->address;
  }
  EXPECT_EQ(addresses, (std::set<std::string>{scene.twinAddresses[0], scene.twinAddresses[1]}));
}

}  // namespace lumaret::testing::contract
