#include "platform/kwin/kwin_session.h"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

namespace lumaret::kwin {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kKWin = "org.kde.KWin";
constexpr const char* kReportPath = "/app/lumaret/KWinWindows";
constexpr const char* kReportInterface = "app.lumaret.KWinWindows";
constexpr const char* kPluginName = "lumaret-window-list";

std::uint64_t microsecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  return left > 1000 ? static_cast<std::uint64_t>(left) : 1000;
}

// A JavaScript string literal for `text` (JSON's string form is one).
std::string jsString(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

struct Message {
  sd_bus_message* m = nullptr;
  ~Message() { sd_bus_message_unref(m); }
};

struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
  std::string text(int r) const {
    if (e.name) return std::string(e.name) + (e.message ? std::string(": ") + e.message : "");
    return std::strerror(-r);
  }
};

}  // namespace

std::string listingScript(std::string_view service, std::string_view objectPath, std::uint64_t pass) {
  // KWin 5.27's scripting API. Geometry comes as QRect-like objects, the id as a QUuid that
  // String() writes in braces, which is the form the screenshot interface takes back.
  return std::string(R"JS((function () {
  function rect(r) { return {x: Math.round(r.x), y: Math.round(r.y), width: Math.round(r.width), height: Math.round(r.height)}; }
  var out = [];
  var list = workspace.clientList();
  for (var i = 0; i < list.length; ++i) {
    var c = list[i];
    try {
      out.push({id: String(c.internalId), pid: c.pid, caption: String(c.caption),
                resourceClass: String(c.resourceClass), frame: rect(c.frameGeometry),
                buffer: rect(c.bufferGeometry), minimized: !!c.minimized,
                onCurrentDesktop: !!(c.onAllDesktops || c.desktop === workspace.currentDesktop || c.desktop < 0),
                normal: !!c.normalWindow && !c.skipTaskbar, stacking: c.stackingOrder});
    } catch (e) {}
  }
  callDBus()JS") +
         jsString(service) + ", " + jsString(objectPath) + ", " + jsString(kReportInterface) +
         ", \"Report\", " + jsString(std::to_string(pass)) + ", JSON.stringify(out));\n})();\n";
}

std::optional<std::vector<Window>> parseReport(std::string_view json) {
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return std::nullopt;
  auto rect = [](const nlohmann::json& r) {
    Rect out;
    if (!r.is_object()) return out;
    out.x = r.value("x", 0);
    out.y = r.value("y", 0);
    out.width = r.value("width", 0);
    out.height = r.value("height", 0);
    return out;
  };
  std::vector<Window> windows;
  for (const nlohmann::json& w : doc) {
    if (!w.is_object() || !w.contains("id") || !w["id"].is_string()) return std::nullopt;
    Window out;
    out.uuid = w["id"].get<std::string>();
    out.pid = w.value("pid", 0);
    out.caption = w.value("caption", "");
    out.resourceClass = w.value("resourceClass", "");
    out.frame = rect(w.value("frame", nlohmann::json()));
    out.buffer = rect(w.value("buffer", nlohmann::json()));
    out.minimised = w.value("minimized", false);
    out.onCurrentDesktop = w.value("onCurrentDesktop", true);
    out.normal = w.value("normal", true);
    out.stacking = w.value("stacking", 0);
    windows.push_back(std::move(out));
  }
  std::stable_sort(windows.begin(), windows.end(),
                   [](const Window& a, const Window& b) { return a.stacking > b.stacking; });
  return windows;
}

std::optional<Picture> cropToFrame(const std::uint8_t* data, std::size_t size, int width, int height,
                                   int stride, std::uint32_t format, const Rect& buffer, const Rect& frame) {
  bool bgra = false;
  switch (format) {
    case 4:  // QImage::Format_RGB32
    case 5:  // Format_ARGB32
    case 6:  // Format_ARGB32_Premultiplied
      bgra = true;
      break;
    case 16:  // Format_RGBX8888
    case 17:  // Format_RGBA8888
    case 18:  // Format_RGBA8888_Premultiplied
      break;
    default:
      return std::nullopt;
  }
  if (width <= 0 || height <= 0 || stride < width * 4 || size < std::size_t(stride) * std::size_t(height))
    return std::nullopt;
  // The image may be in device pixels of a scaled screen: geometry scales with it.
  const double scale = buffer.width > 0 ? double(width) / buffer.width : 1.0;
  const int left = std::max(frame.x, buffer.x), top = std::max(frame.y, buffer.y);
  const int right = std::min(frame.x + frame.width, buffer.x + buffer.width);
  const int bottom = std::min(frame.y + frame.height, buffer.y + buffer.height);
  int x0 = 0, y0 = 0, w = width, h = height;
  if (right > left && bottom > top) {
    x0 = std::clamp(int(std::lround((left - buffer.x) * scale)), 0, width - 1);
    y0 = std::clamp(int(std::lround((top - buffer.y) * scale)), 0, height - 1);
    w = std::clamp(int(std::lround((right - left) * scale)), 1, width - x0);
    h = std::clamp(int(std::lround((bottom - top) * scale)), 1, height - y0);
  }
  Picture out;
  out.width = w;
  out.height = h;
  out.rgba.resize(std::size_t(w) * std::size_t(h) * 4);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* src = data + std::size_t(y0 + y) * std::size_t(stride) + std::size_t(x0) * 4;
    std::uint8_t* dst = out.rgba.data() + std::size_t(y) * std::size_t(w) * 4;
    for (int x = 0; x < w; ++x, src += 4, dst += 4) {
      dst[0] = bgra ? src[2] : src[0];
      dst[1] = src[1];
      dst[2] = bgra ? src[0] : src[2];
      dst[3] = 255;
    }
  }
  return out;
}

struct Session::Impl {
  sd_bus* bus = nullptr;
  sd_bus_slot* object = nullptr;
  std::mutex mutex;
  std::string scriptPath;
  std::string kwinOwner;  // KWin's unique name: the only sender whose report counts
  std::uint64_t pass = 0;
  std::optional<std::string> report;
  std::string lastError;

  // The capture under way.
  bool replied = false;
  std::string replyError;
  std::uint32_t format = 0, width = 0, height = 0, stride = 0;

  ~Impl() {
    sd_bus_slot_unref(object);
    sd_bus_flush_close_unref(bus);
    if (!scriptPath.empty()) ::unlink(scriptPath.c_str());
  }

  static int onReport(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    const char* pass = nullptr;
    const char* json = nullptr;
    if (sd_bus_message_read(m, "ss", &pass, &json) < 0) return sd_bus_reply_method_return(m, nullptr);
    const char* sender = sd_bus_message_get_sender(m);
    // Any program on the bus could call this: only KWin's report of this pass is believed.
    if (sender && self->kwinOwner == sender && std::to_string(self->pass) == pass) self->report = json;
    return sd_bus_reply_method_return(m, nullptr);
  }

  // Runs the bus until `done` holds or the deadline passes.
  template <class Done>
  bool runUntil(Done done, Clock::time_point deadline) {
    while (!done()) {
      int r = sd_bus_process(bus, nullptr);
      if (r < 0) return false;
      if (r > 0) continue;
      if (Clock::now() >= deadline) return done();
      if (sd_bus_wait(bus, microsecondsLeft(deadline)) < 0) return false;
    }
    return true;
  }

  bool callScripting(const char* path, const char* interface, const char* method, Clock::time_point deadline,
                     int* intResult, const char* types, const char* a = nullptr, const char* b = nullptr) {
    Message m, reply;
    BusError error;
    int r = sd_bus_message_new_method_call(bus, &m.m, kKWin, path, interface, method);
    if (r >= 0 && a) r = b ? sd_bus_message_append(m.m, types, a, b) : sd_bus_message_append(m.m, types, a);
    if (r >= 0) r = sd_bus_call(bus, m.m, microsecondsLeft(deadline), &error.e, &reply.m);
    if (r < 0) {
      lastError = std::string(method) + ": " + error.text(r);
      return false;
    }
    if (intResult && sd_bus_message_read(reply.m, "i", intResult) < 0) return false;
    if (!intResult && std::strcmp(method, "unloadScript") == 0) {
      int unloaded = 0;
      sd_bus_message_read(reply.m, "b", &unloaded);
    }
    return true;
  }

  bool refreshOwner(Clock::time_point deadline) {
    Message m, reply;
    BusError error;
    int r = sd_bus_message_new_method_call(bus, &m.m, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "GetNameOwner");
    if (r >= 0) r = sd_bus_message_append(m.m, "s", kKWin);
    if (r >= 0) r = sd_bus_call(bus, m.m, microsecondsLeft(deadline), &error.e, &reply.m);
    const char* owner = nullptr;
    if (r >= 0) r = sd_bus_message_read(reply.m, "s", &owner);
    if (r < 0 || !owner) {
      lastError = "KWin is not on the session bus: " + error.text(r);
      return false;
    }
    kwinOwner = owner;
    return true;
  }

  static int onCaptureReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    self->replied = true;
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
      self->replyError =
          std::string(e->name ? e->name : "error") + (e->message ? std::string(": ") + e->message : "");
      return 0;
    }
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(m, "s", &key);
      char type = 0;
      const char* contents = nullptr;
      sd_bus_message_peek_type(m, &type, &contents);
      std::uint32_t* target = nullptr;
      if (key && std::strcmp(key, "format") == 0) target = &self->format;
      if (key && std::strcmp(key, "width") == 0) target = &self->width;
      if (key && std::strcmp(key, "height") == 0) target = &self->height;
      if (key && std::strcmp(key, "stride") == 0) target = &self->stride;
      if (target && contents && std::strcmp(contents, "u") == 0) {
        sd_bus_message_read(m, "v", "u", target);
      } else if (target && contents && std::strcmp(contents, "i") == 0) {
        std::int32_t value = 0;
        sd_bus_message_read(m, "v", "i", &value);
        *target = static_cast<std::uint32_t>(std::max(0, value));
      } else {
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    return 0;
  }
};

Session::Session(sd_bus* bus) : impl_(std::make_unique<Impl>()) { impl_->bus = bus; }
Session::~Session() = default;

std::unique_ptr<Session> Session::open(std::string* error) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0) {
    if (error) *error = std::string("no session bus: ") + std::strerror(-r);
    return nullptr;
  }
  std::unique_ptr<Session> session(new Session(bus));
  Impl& impl = *session->impl_;
  static const sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Report", "ss", "", &Impl::onReport, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };
  r = sd_bus_add_object_vtable(bus, &impl.object, kReportPath, kReportInterface, kVtable, &impl);
  if (r < 0) {
    if (error) *error = std::string("cannot offer the report object: ") + std::strerror(-r);
    return nullptr;
  }
  if (!impl.refreshOwner(Clock::now() + std::chrono::seconds(2))) {
    if (error) *error = impl.lastError;
    return nullptr;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  impl.scriptPath = std::string(runtime && *runtime ? runtime : "/tmp") + "/lumaret-kwin-list-" +
                    std::to_string(::getpid()) + ".js";
  return session;
}

std::variant<std::vector<Window>, std::string> Session::windows(Clock::time_point deadline) {
  std::lock_guard lock(impl_->mutex);
  Impl& impl = *impl_;
  const char* unique = nullptr;
  if (sd_bus_get_unique_name(impl.bus, &unique) < 0 || !unique) return std::string("no name on the bus");
  if (!impl.refreshOwner(deadline)) return impl.lastError;
  ++impl.pass;
  impl.report.reset();
  {
    std::ofstream script(impl.scriptPath, std::ios::trunc);
    script << listingScript(unique, kReportPath, impl.pass);
    if (!script) return "cannot write the window-list script to " + impl.scriptPath;
  }
  int id = -1;
  const char* scripting = "org.kde.kwin.Scripting";
  if (!impl.callScripting("/Scripting", scripting, "loadScript", deadline, &id, "ss", impl.scriptPath.c_str(),
                          kPluginName))
    return impl.lastError;
  if (id < 0) {
    // A pass that ended early left the script loaded: KWin refuses a second one of that name.
    impl.callScripting("/Scripting", scripting, "unloadScript", deadline, nullptr, "s", kPluginName);
    if (!impl.callScripting("/Scripting", scripting, "loadScript", deadline, &id, "ss",
                            impl.scriptPath.c_str(), kPluginName))
      return impl.lastError;
    if (id < 0) return std::string("KWin did not load the window-list script");
  }
  // KWin 5 offers a loaded script at "/<id>" (KWin 6 at "/Scripting/Script<id>").
  const std::string path = "/" + std::to_string(id), path6 = "/Scripting/Script" + std::to_string(id);
  bool ran = impl.callScripting(path.c_str(), "org.kde.kwin.Script", "run", deadline, nullptr, "") ||
             impl.callScripting(path6.c_str(), "org.kde.kwin.Script", "run", deadline, nullptr, "");
  bool reported = ran && impl.runUntil([&] { return impl.report.has_value(); }, deadline);
  impl.callScripting("/Scripting", scripting, "unloadScript", Clock::now() + std::chrono::seconds(1), nullptr,
                     "s", kPluginName);
  if (!ran) return impl.lastError;
  if (!reported) return std::string("the window-list script did not report in time");
  std::optional<std::vector<Window>> parsed = parseReport(*impl.report);
  if (!parsed) return std::string("the window-list script's report is not readable");
  return std::move(*parsed);
}

CaptureResult Session::capture(const Window& window, Clock::time_point deadline) {
  std::lock_guard lock(impl_->mutex);
  Impl& impl = *impl_;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return CaptureError::failed;
  impl.replied = false;
  impl.replyError.clear();
  impl.format = impl.width = impl.height = impl.stride = 0;
  Message m;
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_message_new_method_call(impl.bus, &m.m, kKWin, "/org/kde/KWin/ScreenShot2",
                                         "org.kde.KWin.ScreenShot2", "CaptureWindow");
  if (r >= 0)
    r = sd_bus_message_append(m.m, "sa{sv}h", window.uuid.c_str(), 4, "include-decoration", "b", 0,
                              "include-shadow", "b", 0, "include-cursor", "b", 0, "native-resolution", "b", 1,
                              fds[1]);
  if (r >= 0)
    r = sd_bus_call_async(impl.bus, &slot, m.m, &Impl::onCaptureReply, &impl, microsecondsLeft(deadline));
  // The message holds its own copy of the write end; KWin's copy alone must keep the pipe open.
  ::close(fds[1]);
  auto fail = [&](CaptureError e, std::string why) {
    sd_bus_slot_unref(slot);
    ::close(fds[0]);
    impl.lastError = std::move(why);
    return e;
  };
  if (r < 0) return fail(CaptureError::failed, std::string("CaptureWindow: ") + std::strerror(-r));
  if (!impl.runUntil([&] { return impl.replied; }, deadline))
    return fail(CaptureError::timedOut, "KWin gave no capture of the window in time");
  if (!impl.replyError.empty()) {
    const std::string& e = impl.replyError;
    const bool refused =
        e.find("NoAuthorized") != std::string::npos || e.find("AccessDenied") != std::string::npos;
    const bool gone = e.find("InvalidWindow") != std::string::npos;
    return fail(refused ? CaptureError::refused : gone ? CaptureError::gone : CaptureError::failed, e);
  }
  const std::size_t expected = std::size_t(impl.stride) * impl.height;
  if (expected == 0 || expected > (std::size_t(1) << 30))
    return fail(CaptureError::failed, "KWin's capture has no size");
  std::vector<std::uint8_t> data(expected);
  std::size_t got = 0;
  while (got < expected) {
    pollfd p{fds[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return fail(CaptureError::timedOut, "KWin's capture did not arrive in time");
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = ::read(fds[0], data.data() + got, expected - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  sd_bus_slot_unref(slot);
  ::close(fds[0]);
  if (got < expected) {
    impl.lastError = "KWin's capture ended early";
    return CaptureError::failed;
  }
  std::optional<Picture> picture = cropToFrame(data.data(), data.size(), int(impl.width), int(impl.height),
                                               int(impl.stride), impl.format, window.buffer, window.frame);
  if (!picture) {
    impl.lastError = "KWin's capture has pixel format " + std::to_string(impl.format);
    return CaptureError::failed;
  }
  return std::move(*picture);
}

std::string Session::lastError() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lastError;
}

bool kwinRunning() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  Message reply;
  BusError error;
  int has = 0;
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", &error.e, &reply.m, "s", kKWin);
  if (r >= 0) r = sd_bus_message_read(reply.m, "b", &has);
  sd_bus_flush_close_unref(bus);
  return r >= 0 && has;
}

}  // namespace lumaret::kwin
