// Contract of the X11 window list and window capture on a real X server (Xvfb + openbox),
// with plain X windows whose content is their background colour.
#include "platform/linux/x11_desktop.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstring>

#include "support/headless_desktop.h"

namespace lumaret::linuxdesk {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessDesktop;

class X11DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(desktop_.start(1280, 800, &error)) << error;
    conn_ = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(conn_));
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    x11_ = X11Desktop::open("", &error);
    ASSERT_TRUE(x11_) << error;
  }
  void TearDown() override {
    x11_.reset();
    if (conn_) xcb_disconnect(conn_);
  }

  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, std::strlen(name), name), nullptr);
    xcb_atom_t a = r->atom;
    free(r);
    return a;
  }

  // A top-level window painted by the server in one colour; mapped, and managed once listed.
  xcb_window_t makeWindow(int x, int y, int w, int h, uint32_t rgb, const std::string& title, int pid) {
    xcb_window_t win = xcb_generate_id(conn_);
    uint32_t values[] = {rgb};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, win, screen_->root, x, y, w, h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXEL, values);
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        title.size(), title.data());
    if (pid > 0) {
      uint32_t p = static_cast<uint32_t>(pid);
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                          &p);
    }
    // Keep openbox from moving it: a user-specified position.
    uint32_t hints[18] = {};
    hints[0] = 1 | 2;  // USPosition | USSize
    hints[1] = x, hints[2] = y, hints[3] = w, hints[4] = h;
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS,
                        32, 18, hints);
    xcb_map_window(conn_, win);
    xcb_flush(conn_);
    EXPECT_TRUE(HeadlessDesktop::waitUntil([&] { return listed(win); }, 10s));
    return win;
  }

  bool listed(xcb_window_t win) {
    for (const X11Window& w : x11_->listOnScreenWindows()) {
      if (w.id == win) return true;
    }
    return false;
  }

  static bool allPixels(const X11Image& img, uint8_t r, uint8_t g, uint8_t b) {
    for (size_t i = 0; i < img.rgba.size(); i += 4) {
      if (img.rgba[i] != r || img.rgba[i + 1] != g || img.rgba[i + 2] != b || img.rgba[i + 3] != 255) {
        return false;
      }
    }
    return true;
  }

  HeadlessDesktop desktop_;
  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  std::unique_ptr<X11Desktop> x11_;
};

TEST_F(X11DesktopTest, ListsOnScreenWindowsFrontToBackWithTitlePidAndFrame) {
  xcb_window_t back = makeWindow(100, 100, 400, 300, 0xff0000, "Alpha \xE2\x9C\x93 page", 4242);
  xcb_window_t front = makeWindow(300, 200, 420, 320, 0x0000ff, "Beta", 0);

  std::vector<X11Window> list = x11_->listOnScreenWindows();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, front);
  EXPECT_EQ(list[1].id, back);
  EXPECT_EQ(list[1].title, "Alpha \xE2\x9C\x93 page");
  EXPECT_EQ(list[1].pid, 4242);
  EXPECT_EQ(list[0].title, "Beta");
  EXPECT_EQ(list[0].pid, -1);
  EXPECT_EQ(list[1].frame.width, 400);
  EXPECT_EQ(list[1].frame.height, 300);
  EXPECT_EQ(list[0].frame.width, 420);
  EXPECT_EQ(list[0].frame.height, 320);
  // The window manager may shift a window by its decorations, never by more.
  EXPECT_NEAR(list[1].frame.x, 100, 30);
  EXPECT_NEAR(list[1].frame.y, 100, 30);

  std::optional<X11Window> again = x11_->onScreenWindow(back);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->frame, list[1].frame);
}

TEST_F(X11DesktopTest, CapturesACoveredWindowsOwnContentAtItsSize) {
  xcb_window_t back = makeWindow(100, 100, 400, 300, 0xff0000, "Back", 0);
  xcb_window_t front = makeWindow(200, 150, 400, 300, 0x0000ff, "Front", 0);

  std::optional<X11Image> covered = x11_->captureWindow(back);
  ASSERT_TRUE(covered);
  EXPECT_EQ(covered->width, 400);
  EXPECT_EQ(covered->height, 300);
  ASSERT_EQ(covered->rgba.size(), 400u * 300u * 4u);
  EXPECT_TRUE(allPixels(*covered, 255, 0, 0)) << "the covering window leaked into the capture";

  std::optional<X11Image> top = x11_->captureWindow(front);
  ASSERT_TRUE(top);
  EXPECT_TRUE(allPixels(*top, 0, 0, 255));
}

TEST_F(X11DesktopTest, MinimisedAndClosedWindowsAreNotOnScreen) {
  xcb_window_t shown = makeWindow(50, 50, 200, 200, 0x00ff00, "Shown", 0);
  xcb_window_t minimised = makeWindow(300, 50, 200, 200, 0x00ff00, "Minimised", 0);
  xcb_window_t closed = makeWindow(900, 50, 200, 200, 0x00ff00, "Closed", 0);

  // Iconify through the window manager, as a user's minimise does.
  xcb_client_message_event_t iconify{};
  iconify.response_type = XCB_CLIENT_MESSAGE;
  iconify.format = 32;
  iconify.window = minimised;
  iconify.type = atom("WM_CHANGE_STATE");
  iconify.data.data32[0] = 3;  // IconicState
  xcb_send_event(conn_, 0, screen_->root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&iconify));
  xcb_destroy_window(conn_, closed);
  xcb_flush(conn_);

  bool settled = HeadlessDesktop::waitUntil([&] { return x11_->listOnScreenWindows().size() == 1; }, 10s);
  for (const X11Window& w : x11_->listOnScreenWindows()) {
    if (!settled) ADD_FAILURE() << "still listed: " << w.title;
  }
  ASSERT_TRUE(settled);
  EXPECT_EQ(x11_->listOnScreenWindows()[0].id, shown);
  EXPECT_FALSE(x11_->onScreenWindow(minimised));
  EXPECT_FALSE(x11_->onScreenWindow(closed));
  EXPECT_FALSE(x11_->captureWindow(minimised));
  EXPECT_FALSE(x11_->captureWindow(closed));
  EXPECT_TRUE(x11_->captureWindow(shown));
}

TEST(X11DesktopOpen, ReportsWhyWithoutAnXServer) {
  std::string error;
  EXPECT_FALSE(X11Desktop::open(":4097", &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace lumaret::linuxdesk
