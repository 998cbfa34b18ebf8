// What sway's IPC and screencopy hand back, read the way the wlroots backend reads them.
#include <gtest/gtest.h>
#include <wayland-client-protocol.h>

#include "platform/wlroots/screencopy.h"
#include "platform/wlroots/sway_ipc.h"

namespace lumaret::wlroots {
namespace {

// A get_tree reply: one output with workspace 1 shown (two tiled browsers side by side, a
// floating window over the right one) and workspace 2 hidden (one window).
constexpr const char* kTree = R"({"id": 1, "type": "root", "nodes": [
  {"id": 2, "type": "output", "name": "HEADLESS-1", "rect": {"x": 0, "y": 0, "width": 1280, "height": 800},
   "nodes": [
    {"id": 3, "type": "workspace", "name": "1", "nodes": [
      {"id": 10, "type": "con", "pid": 100, "app_id": "chromium", "name": "Left - Chromium", "visible": true,
       "rect": {"x": 0, "y": 0, "width": 640, "height": 800}, "window_rect": {"x": 2, "y": 3, "width": 636, "height": 795},
       "nodes": [], "floating_nodes": []},
      {"id": 11, "type": "con", "pid": 200, "app_id": null, "window_properties": {"class": "firefox-esr"},
       "name": "Right", "visible": true,
       "rect": {"x": 640, "y": 0, "width": 640, "height": 800}, "window_rect": {"x": 0, "y": 0, "width": 640, "height": 800},
       "nodes": [], "floating_nodes": []}],
     "floating_nodes": [
      {"id": 12, "type": "floating_con", "pid": 300, "app_id": "foot", "name": "Float", "visible": true,
       "rect": {"x": 900, "y": 100, "width": 200, "height": 100}, "window_rect": {"x": 0, "y": 0, "width": 200, "height": 100},
       "nodes": [], "floating_nodes": []}]},
    {"id": 4, "type": "workspace", "name": "2", "nodes": [
      {"id": 13, "type": "con", "pid": 100, "app_id": "chromium", "name": "Hidden - Chromium", "visible": false,
       "rect": {"x": 0, "y": 0, "width": 1280, "height": 800}, "window_rect": {"x": 0, "y": 0, "width": 1280, "height": 800},
       "nodes": [], "floating_nodes": []}], "floating_nodes": []}]}]})";

TEST(SwayTree, ViewsComeFrontToBackWithWhatCoversThem) {
  std::optional<std::vector<View>> views = parseTree(kTree);
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 4u);
  struct Expect {
    std::int64_t id;
    const char* appId;
    Rect content;
    bool visible, floating, covered;
  };
  const Expect expected[] = {
      {12, "foot", {900, 100, 200, 100}, true, true, false},
      {10, "chromium", {2, 3, 636, 795}, true, false, false},
      {11, "firefox-esr", {640, 0, 640, 800}, true, false, true},
      {13, "chromium", {0, 0, 1280, 800}, false, false, false},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(expected[i].id);
    const View& v = (*views)[i];
    EXPECT_EQ(v.id, expected[i].id);
    EXPECT_EQ(v.appId, expected[i].appId);
    EXPECT_EQ(v.content, expected[i].content);
    EXPECT_EQ(v.visible, expected[i].visible);
    EXPECT_EQ(v.floating, expected[i].floating);
    EXPECT_EQ(v.covered, expected[i].covered);
    EXPECT_EQ(v.output, "HEADLESS-1");
  }
  EXPECT_EQ((*views)[1].pid, 100);
  EXPECT_EQ((*views)[1].title, "Left - Chromium");
}

TEST(SwayTree, OwnWindowsCoverNothing) {
  std::optional<std::vector<View>> views = parseTree(kTree, /*ownPid=*/300);
  ASSERT_TRUE(views);
  for (const View& v : *views) EXPECT_FALSE(v.covered) << v.id;
}

TEST(SwayTree, AnythingButATreeIsRefused) {
  for (const char* bad : {"", "[]", "{\"type\": \"con\"}", "not json"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseTree(bad));
  }
}

TEST(Screencopy, RowsBecomeRgbaInEitherByteOrderAndFlipWhenInverted) {
  // Two rows of one pixel each, stride padded: (1, 2, 3, 0) then (4, 5, 6, 0) as stored.
  const std::uint8_t data[] = {1, 2, 3, 0, 9, 9, 9, 9, 4, 5, 6, 0, 9, 9, 9, 9};
  struct Case {
    std::uint32_t format;
    bool yInvert;
    std::uint8_t first[4];
  };
  const Case cases[] = {
      {WL_SHM_FORMAT_XRGB8888, false, {3, 2, 1, 255}},
      {WL_SHM_FORMAT_ARGB8888, true, {6, 5, 4, 255}},
      {WL_SHM_FORMAT_XBGR8888, false, {1, 2, 3, 255}},
      {WL_SHM_FORMAT_ABGR8888, true, {4, 5, 6, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    Pixels out;
    ASSERT_TRUE(toRgba(data, 1, 2, 8, c.format, c.yInvert, out));
    ASSERT_EQ(out.rgba.size(), 8u);
    EXPECT_EQ(std::vector<std::uint8_t>(out.rgba.begin(), out.rgba.begin() + 4),
              std::vector<std::uint8_t>(std::begin(c.first), std::end(c.first)));
  }
  Pixels out;
  EXPECT_FALSE(toRgba(data, 1, 2, 8, WL_SHM_FORMAT_RGB565, false, out));
  EXPECT_FALSE(toRgba(data, 3, 2, 8, WL_SHM_FORMAT_XRGB8888, false, out)) << "stride shorter than a row";
}

}  // namespace
}  // namespace lumaret::wlroots
