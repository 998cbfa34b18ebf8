#include "platform/linux/x11_desktop.h"

#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace lumaret::linuxdesk {

namespace {

template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

}  // namespace

struct X11Desktop::Impl {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  int32_t screenWidth = 0;
  int32_t screenHeight = 0;
  // Client windows redirected by this connection (redirecting twice is an error).
  std::mutex redirectedMutex;
  std::set<xcb_window_t> redirected;
  xcb_atom_t clientListStacking = 0, wmName = 0, utf8 = 0, wmPid = 0, wmState = 0, stateHidden = 0;
  xcb_atom_t windowType = 0, typeTooltip = 0, typeNotification = 0, typeDnd = 0;

  xcb_atom_t atom(const char* name) {
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        conn, xcb_intern_atom(conn, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  // Reads a whole property; empty when absent or of another type.
  std::vector<uint8_t> property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, uint8_t format) {
    std::vector<uint8_t> out;
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(conn, xcb_get_property(conn, 0, w, prop, type, 0, 1 << 24), nullptr));
    if (!r || r->type != type || r->format != format) return out;
    auto* data = static_cast<const uint8_t*>(xcb_get_property_value(r.get()));
    out.assign(data, data + xcb_get_property_value_length(r.get()));
    return out;
  }

  template <typename T>
  std::vector<T> property32(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    std::vector<uint8_t> raw = property(w, prop, type, 32);
    std::vector<T> out(raw.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), raw.data(), out.size() * 4);
    return out;
  }

  std::optional<X11Rect> absoluteGeometry(xcb_window_t w) {
    auto gc = xcb_get_geometry(conn, w);
    auto tc = xcb_translate_coordinates(conn, w, root, 0, 0);
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(conn, gc, nullptr));
    Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(conn, tc, nullptr));
    if (!g || !t) return std::nullopt;
    return X11Rect{t->dst_x, t->dst_y, g->width, g->height};
  }

  std::optional<X11Window> describeIfOnScreen(xcb_window_t w) {
    Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, w), nullptr));
    if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE) return std::nullopt;
    for (xcb_atom_t s : property32<xcb_atom_t>(w, wmState, XCB_ATOM_ATOM)) {
      if (s == stateHidden) return std::nullopt;
    }
    std::optional<X11Rect> frame = absoluteGeometry(w);
    if (!frame || frame->width <= 0 || frame->height <= 0) return std::nullopt;
    if (frame->x >= screenWidth || frame->y >= screenHeight || frame->x + frame->width <= 0 ||
        frame->y + frame->height <= 0) {
      return std::nullopt;
    }
    X11Window win;
    win.id = w;
    win.frame = *frame;
    std::vector<uint8_t> name = property(w, wmName, utf8, 8);
    if (name.empty()) name = property(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8);
    win.title.assign(name.begin(), name.end());
    std::vector<uint32_t> pid = property32<uint32_t>(w, wmPid, XCB_ATOM_CARDINAL);
    if (!pid.empty()) win.pid = static_cast<int32_t>(pid[0]);
    return win;
  }

  // Errors of requests whose answer nobody waits for arrive as events; drop them so that they
  // do not pile up in the connection.
  void dropEvents() {
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn)) std::free(e);
  }

  // Gives every listed client window off-screen storage of its own, so that its pixels can be
  // read whole whatever covers it. Done at listing time: a window repaints into new storage
  // only some moments after the redirection. Forgets windows that are gone.
  void redirectClients(const std::vector<xcb_window_t>& clients) {
    std::lock_guard lock(redirectedMutex);
    for (xcb_window_t w : clients) {
      if (redirected.insert(w).second) {
        xcb_composite_redirect_window(conn, w, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
      }
    }
    for (auto it = redirected.begin(); it != redirected.end();) {
      it = std::find(clients.begin(), clients.end(), *it) == clients.end() ? redirected.erase(it)
                                                                           : std::next(it);
    }
    xcb_flush(conn);
  }

  // The pixels of `w`'s own storage; nothing when it has none.
  std::optional<X11Image> readPixmap(xcb_window_t drawable, int32_t offX, int32_t offY, uint16_t width,
                                     uint16_t height);

  // The child of the root that holds `w` (the window manager's frame, or `w` itself).
  std::optional<xcb_window_t> topLevel(xcb_window_t w) {
    for (int depth = 0; depth < 64; ++depth) {
      Reply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(conn, xcb_query_tree(conn, w), nullptr));
      if (!t) return std::nullopt;
      if (t->parent == root) return w;
      if (t->parent == XCB_WINDOW_NONE) return std::nullopt;
      w = t->parent;
    }
    return std::nullopt;
  }
};

X11Desktop::X11Desktop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11Desktop::~X11Desktop() {
  if (impl_->conn) xcb_disconnect(impl_->conn);
}

std::unique_ptr<X11Desktop> X11Desktop::open(const std::string& display, std::string* error) {
  auto fail = [&](const char* why) -> std::unique_ptr<X11Desktop> {
    if (error) *error = why;
    return nullptr;
  };
  auto impl = std::make_unique<Impl>();
  int screenNumber = 0;
  impl->conn = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
  if (!impl->conn || xcb_connection_has_error(impl->conn)) {
    if (impl->conn) xcb_disconnect(impl->conn);
    return fail("cannot connect to the X server");
  }
  std::unique_ptr<X11Desktop> desk(new X11Desktop(std::move(impl)));
  Impl& d = *desk->impl_;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(d.conn));
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return fail("the X server has no such screen");
  if (xcb_get_setup(d.conn)->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
    return fail("the X server's image byte order is not supported");
  }
  d.root = it.data->root;
  d.screenWidth = it.data->width_in_pixels;
  d.screenHeight = it.data->height_in_pixels;

  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(d.conn, &xcb_composite_id);
  if (!ext || !ext->present) return fail("the X server lacks the Composite extension");
  Reply<xcb_composite_query_version_reply_t> ver(
      xcb_composite_query_version_reply(d.conn, xcb_composite_query_version(d.conn, 0, 4), nullptr));
  if (!ver || (ver->major_version == 0 && ver->minor_version < 2)) {
    return fail("the X server's Composite extension is older than 0.2");
  }
  // Automatic redirection is not exclusive, so this coexists with a compositing manager.
  xcb_composite_redirect_subwindows(d.conn, d.root, XCB_COMPOSITE_REDIRECT_AUTOMATIC);

  d.clientListStacking = d.atom("_NET_CLIENT_LIST_STACKING");
  d.wmName = d.atom("_NET_WM_NAME");
  d.utf8 = d.atom("UTF8_STRING");
  d.wmPid = d.atom("_NET_WM_PID");
  d.wmState = d.atom("_NET_WM_STATE");
  d.stateHidden = d.atom("_NET_WM_STATE_HIDDEN");
  d.windowType = d.atom("_NET_WM_WINDOW_TYPE");
  d.typeTooltip = d.atom("_NET_WM_WINDOW_TYPE_TOOLTIP");
  d.typeNotification = d.atom("_NET_WM_WINDOW_TYPE_NOTIFICATION");
  d.typeDnd = d.atom("_NET_WM_WINDOW_TYPE_DND");
  xcb_flush(d.conn);
  return desk;
}

std::vector<X11Window> X11Desktop::listOnScreenWindows() {
  Impl& d = *impl_;
  std::vector<X11Window> out;
  d.dropEvents();
  std::vector<xcb_window_t> stacking =
      d.property32<xcb_window_t>(d.root, d.clientListStacking, XCB_ATOM_WINDOW);
  d.redirectClients(stacking);
  // The stacking list runs bottom to top; callers want the front-most window first.
  for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
    if (std::optional<X11Window> w = d.describeIfOnScreen(*it)) out.push_back(std::move(*w));
  }
  return out;
}

std::vector<X11Desktop::Popup> X11Desktop::listPopups() {
  Impl& d = *impl_;
  std::vector<Popup> out;
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(d.conn, xcb_query_tree(d.conn, d.root), nullptr));
  if (!tree) return out;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  // Asked all at once: one round trip for the lot, whatever the number of windows.
  std::vector<xcb_get_window_attributes_cookie_t> cookies;
  cookies.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) cookies.push_back(xcb_get_window_attributes(d.conn, children[i]));
  for (int i = 0; i < count; ++i) {
    Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(d.conn, cookies[i], nullptr));
    // Only windows the window manager leaves alone pop up over others without a frame.
    if (!a || !a->override_redirect || a->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    bool passing = false;
    for (xcb_atom_t t : d.property32<xcb_atom_t>(children[i], d.windowType, XCB_ATOM_ATOM))
      passing = passing || t == d.typeTooltip || t == d.typeNotification || t == d.typeDnd;
    if (passing) continue;
    std::optional<X11Rect> frame = d.absoluteGeometry(children[i]);
    // A few pixels are the browsers' helper windows, not popups.
    if (!frame || frame->width <= 2 || frame->height <= 2) continue;
    Popup p{*frame, -1};
    std::vector<uint32_t> pid = d.property32<uint32_t>(children[i], d.wmPid, XCB_ATOM_CARDINAL);
    if (!pid.empty()) p.pid = static_cast<int32_t>(pid[0]);
    out.push_back(p);
  }
  return out;
}

std::optional<X11Window> X11Desktop::onScreenWindow(uint32_t id) {
  Impl& d = *impl_;
  std::vector<xcb_window_t> stacking =
      d.property32<xcb_window_t>(d.root, d.clientListStacking, XCB_ATOM_WINDOW);
  if (std::find(stacking.begin(), stacking.end(), id) == stacking.end()) return std::nullopt;
  return d.describeIfOnScreen(id);
}

std::optional<X11Image> X11Desktop::Impl::readPixmap(xcb_window_t drawable, int32_t offX, int32_t offY,
                                                     uint16_t width, uint16_t height) {
  xcb_pixmap_t pixmap = xcb_generate_id(conn);
  xcb_void_cookie_t named = xcb_composite_name_window_pixmap_checked(conn, drawable, pixmap);
  if (xcb_generic_error_t* e = xcb_request_check(conn, named)) {
    std::free(e);  // unmapped or not redirected: no pixels to read
    return std::nullopt;
  }
  xcb_generic_error_t* err = nullptr;
  Reply<xcb_get_image_reply_t> img(
      xcb_get_image_reply(conn,
                          xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, static_cast<int16_t>(offX),
                                        static_cast<int16_t>(offY), width, height, ~0u),
                          &err));
  xcb_free_pixmap(conn, pixmap);
  xcb_flush(conn);
  std::free(err);
  if (!img || (img->depth != 24 && img->depth != 32)) return std::nullopt;

  const size_t wd = width, h = height;
  const uint8_t* src = xcb_get_image_data(img.get());
  const size_t len = static_cast<size_t>(xcb_get_image_data_length(img.get()));
  if (len < wd * h * 4) return std::nullopt;  // not 32 bits per pixel
  const size_t stride = len / h;
  X11Image out;
  out.width = static_cast<int32_t>(wd);
  out.height = static_cast<int32_t>(h);
  out.rgba.resize(wd * h * 4);
  // Z-pixmap data of depth 24/32 is BGRX in memory on little-endian servers; one word per
  // pixel keeps the loop vectorisable.
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* row = src + y * stride;
    uint8_t* o = out.rgba.data() + y * wd * 4;
    for (size_t x = 0; x < wd; ++x) {
      uint32_t bgrx;
      std::memcpy(&bgrx, row + x * 4, 4);
      uint32_t rgba = (__builtin_bswap32(bgrx) >> 8) | 0xff000000u;
      std::memcpy(o + x * 4, &rgba, 4);
    }
  }
  return out;
}

std::optional<X11Image> X11Desktop::captureWindow(uint32_t id) {
  Impl& d = *impl_;
  d.dropEvents();
  Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(d.conn, xcb_get_geometry(d.conn, id), nullptr));
  if (!geo || geo->width == 0 || geo->height == 0) return std::nullopt;
  bool own;
  {
    std::lock_guard lock(d.redirectedMutex);
    own = d.redirected.count(id) > 0;
  }
  // The window's own storage is the cheap read; the frame's storage is the way for a window
  // that was not listed before.
  if (own) {
    if (auto img = d.readPixmap(id, geo->border_width, geo->border_width, geo->width, geo->height)) {
      return img;
    }
  }
  std::optional<xcb_window_t> top = d.topLevel(id);
  if (!top) return std::nullopt;
  Reply<xcb_get_geometry_reply_t> topGeo(
      xcb_get_geometry_reply(d.conn, xcb_get_geometry(d.conn, *top), nullptr));
  if (!topGeo) return std::nullopt;
  int32_t offX = 0, offY = 0;
  if (*top != id) {
    Reply<xcb_translate_coordinates_reply_t> t(
        xcb_translate_coordinates_reply(d.conn, xcb_translate_coordinates(d.conn, id, *top, 0, 0), nullptr));
    if (!t) return std::nullopt;
    offX = t->dst_x;
    offY = t->dst_y;
  }
  // The pixmap spans the border too; coordinates above are relative to the inside.
  offX += topGeo->border_width;
  offY += topGeo->border_width;
  return d.readPixmap(*top, offX, offY, geo->width, geo->height);
}

}  // namespace lumaret::linuxdesk
