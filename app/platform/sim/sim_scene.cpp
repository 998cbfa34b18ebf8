#include "sim_scene.h"

#include <png.h>

#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <tuple>

#include "sim_accessibility.h"
#include "timestamps.h"

namespace lumaret::platform::sim {

namespace {

using nlohmann::json;

// A malformed scene: the message names the key.
struct SceneError {
  std::string message;
};

Error sceneError(const std::string& message) { return Error{"SimScene", 1, message}; }

const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string text(const json& value, const std::string& where) {
  if (!value.is_string()) throw SceneError{where + " must be a text"};
  return value.get<std::string>();
}

std::optional<std::string> optionalText(const json& object, const char* key, const std::string& where) {
  const json* value = member(object, key);
  if (!value || value->is_null()) return std::nullopt;
  return text(*value, where + "." + key);
}

double number(const json& value, const std::string& where) {
  if (!value.is_number()) throw SceneError{where + " must be a number"};
  return value.get<double>();
}

template <class Int>
Int integer(const json& value, const std::string& where) {
  if (!value.is_number_integer()) throw SceneError{where + " must be an integer"};
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > std::uint64_t(std::numeric_limits<Int>::max())) throw SceneError{where + " is out of range"};
    return static_cast<Int>(v);
  }
  auto v = value.get<std::int64_t>();
  if (v < std::int64_t(std::numeric_limits<Int>::min()) ||
      (v > 0 && std::uint64_t(v) > std::uint64_t(std::numeric_limits<Int>::max())))
    throw SceneError{where + " is out of range"};
  return static_cast<Int>(v);
}

bool boolean(const json& value, const std::string& where) {
  if (!value.is_boolean()) throw SceneError{where + " must be true or false"};
  return value.get<bool>();
}

Path resolve(const Path& base, const std::string& path) {
  Path p(path);
  return p.is_absolute() ? p : base / p;
}

// The most pixels a window's picture may have (256 MB of RGBA), so that a scene cannot ask for
// more memory than a test machine has.
constexpr std::uint64_t kMaxPicturePixels = std::uint64_t(1) << 26;

CGImage decodePNG(const Path& file, const std::string& where) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str()))
    throw SceneError{where + ": cannot read PNG " + file.string() + ": " + image.message};
  image.format = PNG_FORMAT_RGBA;
  if (std::uint64_t(image.width) * image.height > kMaxPicturePixels) {
    png_image_free(&image);
    throw SceneError{where + ": PNG " + file.string() + " is too large"};
  }
  CGImage out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    throw SceneError{where + ": cannot decode PNG " + file.string() + ": " + image.message};
  }
  return out;
}

std::uint32_t colour(const std::string& value, const std::string& where) {
  std::uint32_t rgb = 0;
  if (value.size() != 7 || value[0] != '#' ||
      std::from_chars(value.data() + 1, value.data() + 7, rgb, 16).ptr != value.data() + 7)
    throw SceneError{where + " must be a colour like \"#336699\""};
  return rgb;
}

CGImage pixels(const json& object, const CGRect& frame, const Path& base, const std::string& where) {
  if (!object.is_object()) throw SceneError{where + " must be an object"};
  if (const json* png = member(object, "png"))
    return decodePNG(resolve(base, text(*png, where + ".png")), where);
  // The frame's size unless the scene gives one; either is at most 65535 pixels a side.
  const auto side = [&](double frameLength, const char* key) -> std::size_t {
    if (const json* given = member(object, key)) return integer<std::uint16_t>(*given, where + "." + key);
    if (frameLength > std::numeric_limits<std::uint16_t>::max()) throw SceneError{where + " is too large"};
    return static_cast<std::size_t>(std::max(1.0, frameLength));
  };
  const std::size_t width = side(frame.size.width, "width"), height = side(frame.size.height, "height");
  if (width == 0 || height == 0) throw SceneError{where + " must not be empty"};
  if (std::uint64_t(width) * height > kMaxPicturePixels) throw SceneError{where + " is too large"};
  if (const json* fill = member(object, "fill"))
    return solidImage(width, height, colour(text(*fill, where + ".fill"), where + ".fill"));
  if (const json* seed = member(object, "noise"))
    return noiseImage(width, height, integer<std::uint32_t>(*seed, where + ".noise"));
  throw SceneError{where + " needs \"fill\", \"noise\" or \"png\""};
}

CGWindowValue rawValue(const json& value, const std::string& where) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX))
      return value.get<double>();
    return value.get<std::int64_t>();
  }
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return value.get<std::string>();
  throw SceneError{where + " must be a number, a text or a boolean"};
}

// The nodes of a page's document below `parent`, in order. An explicit stack: a scene's page may
// nest as deep as its JSON does.
void pageNodes(SimPage& page, std::uint32_t parent, const json& list, const std::string& where) {
  using Kind = SimNode::Kind;
  struct Todo {
    std::uint32_t parent;
    const json* list;
    std::string where;
  };
  std::vector<Todo> todo{{parent, &list, where}};
  while (!todo.empty()) {
    const Todo t = std::move(todo.back());
    todo.pop_back();
    if (!t.list->is_array()) throw SceneError{t.where + " must be a list"};
    for (std::size_t i = 0; i < t.list->size(); ++i) {
      const json& node = (*t.list)[i];
      const std::string at = t.where + "[" + std::to_string(i) + "]";
      if (node.is_string()) {
        page.add(t.parent, Kind::text, node.get<std::string>());
      } else if (!node.is_object()) {
        throw SceneError{at + " must be a text or an object"};
      } else if (const json* secret = member(node, "password")) {
        page.add(t.parent, Kind::password, text(*secret, at + ".password"));
      } else if (const json* group = member(node, "group")) {
        todo.push_back({page.add(t.parent, Kind::group), group, at + ".group"});
      } else if (const json* own = member(node, "text")) {
        const std::uint32_t id = page.add(t.parent, Kind::text, text(*own, at + ".text"));
        if (const json* objects = member(node, "objects")) todo.push_back({id, objects, at + ".objects"});
      } else {
        throw SceneError{at + " needs \"text\", \"password\" or \"group\""};
      }
    }
  }
}

SimPage page(const json& object, const std::string& where) {
  if (!object.is_object()) throw SceneError{where + " must be an object"};
  SimPage out;
  if (const json* v = member(object, "address")) out.address = text(*v, where + ".address");
  if (const json* v = member(object, "title")) out.title = text(*v, where + ".title");
  if (const json* v = member(object, "unreadable")) {
    const std::string why = text(*v, where + ".unreadable");
    if (why == "browserNotReadable") {
      out.unreadable = PageUnreadable::browserNotReadable;
    } else if (why == "noMatchingFrame") {
      out.unreadable = PageUnreadable::noMatchingFrame;
    } else if (why == "windowGone") {
      out.unreadable = PageUnreadable::windowGone;
    } else {
      throw SceneError{where +
                       ".unreadable must be \"browserNotReadable\", \"noMatchingFrame\" or \"windowGone\""};
    }
  }
  out.add(0, SimNode::Kind::group);
  if (const json* v = member(object, "text")) pageNodes(out, 0, *v, where + ".text");
  return out;
}

CaptureFailure pictureFailure(const json& value, const std::string& where) {
  const std::string why = text(value, where);
  if (why == "refused") return CaptureFailure::refused;
  if (why == "stale") return CaptureFailure::stale;
  if (why == "gone") return CaptureFailure::gone;
  throw SceneError{where + " must be \"refused\", \"stale\" or \"gone\""};
}

SimWindow window(const json& object, const Path& base, const std::string& where) {
  if (!object.is_object()) throw SceneError{where + " must be an object"};
  SimWindow w;
  const json* numberValue = member(object, "number");
  if (!numberValue) throw SceneError{where + ".number is missing"};
  w.number = integer<std::uint32_t>(*numberValue, where + ".number");
  if (const json* pid = member(object, "pid")) w.pid = integer<std::int32_t>(*pid, where + ".pid");
  w.title = optionalText(object, "title", where);
  if (const json* frame = member(object, "frame")) {
    if (!frame->is_array() || frame->size() != 4)
      throw SceneError{where + ".frame must be [x, y, width, height]"};
    w.frame = CGRectMake(number((*frame)[0], where + ".frame"), number((*frame)[1], where + ".frame"),
                         number((*frame)[2], where + ".frame"), number((*frame)[3], where + ".frame"));
  }
  if (const json* v = member(object, "onScreen")) w.onScreen = boolean(*v, where + ".onScreen");
  if (const json* v = member(object, "private")) w.isPrivate = boolean(*v, where + ".private");
  if (const json* v = member(object, "inWindowList")) w.inWindowList = boolean(*v, where + ".inWindowList");
  if (member(object, "windowListName")) {
    w.windowListName = optionalText(object, "windowListName", where);
  } else {
    w.windowListName = w.title;
  }
  if (const json* extra = member(object, "windowListExtra")) {
    if (!extra->is_object()) throw SceneError{where + ".windowListExtra must be an object"};
    for (const auto& [key, value] : extra->items())
      w.extraWindowListKeys[key] = rawValue(value, where + ".windowListExtra." + key);
  }
  if (const json* v = member(object, "layer")) w.layer = integer<std::int32_t>(*v, where + ".layer");
  if (const json* v = member(object, "pixels")) w.pixels = pixels(*v, w.frame, base, where + ".pixels");
  if (const json* v = member(object, "otherWorkspace"))
    w.onOtherWorkspace = boolean(*v, where + ".otherWorkspace");
  if (const json* v = member(object, "page")) w.page = page(*v, where + ".page");
  if (const json* v = member(object, "pictureFailure"))
    w.pictureFailure = pictureFailure(*v, where + ".pictureFailure");
  return w;
}

Error unavailable(const std::string& message) { return Error{"SimScene", 2, message}; }

}  // namespace

std::optional<Date> parseUTCTimestamp(std::string_view t) {
  // yyyy-MM-ddTHH:mm:ssZ: scenes give their times in UTC.
  if (t.size() != 20 || t.back() != 'Z') return std::nullopt;
  const auto when = parse_iso_timestamp(t);
  // The clock counts nanoseconds, which hold only the years 1678 to 2261.
  using std::chrono::floor, std::chrono::seconds;
  if (!when || *when < floor<seconds>(Date::min()) || *when > floor<seconds>(Date::max()))
    return std::nullopt;
  return Date(*when);
}

Status loadScene(SimDesktop& desktop, const std::string& source, const Path& baseFolder) {
  json scene = json::parse(source, nullptr, /*allow_exceptions=*/false);
  if (scene.is_discarded()) return Unexpected(sceneError("the scene is not valid JSON"));
  if (!scene.is_object()) return Unexpected(sceneError("the scene must be a JSON object"));
  try {
    // Everything is read and checked first, then applied, so that a bad scene changes nothing.
    std::optional<Date> now;
    std::optional<std::string> timeZone, locale, bundlePath;
    std::optional<std::optional<std::string>> bundleIdentifier;
    std::optional<Path> applicationSupport;
    std::vector<SimApplication> applications;
    std::vector<SimWindow> windows;
    std::optional<Error> enumeration, support;
    bool windowListFails = false;
    std::vector<std::uint32_t> captureFailures;
    std::vector<Path> unwritable;
    // Accessibility descriptions, checked on a scratch tree before anything is applied.
    std::vector<std::pair<pid_t, const json*>> applicationElements;
    std::vector<std::tuple<pid_t, CGRect, const json*>> windowElements;
    SimAccessibility scratch;
    const auto checkElement = [&](const json& description, const std::string& where) {
      try {
        scratch.elementFromJson(description);
      } catch (const std::exception& error) {
        throw SceneError{where + ": " + error.what()};
      }
    };

    if (const json* clock = member(scene, "clock")) {
      if (!clock->is_object()) throw SceneError{"clock must be an object"};
      if (auto value = optionalText(*clock, "now", "clock")) {
        now = parseUTCTimestamp(*value);
        if (!now) throw SceneError{"clock.now must look like 2024-05-01T09:30:05Z"};
      }
      timeZone = optionalText(*clock, "timeZone", "clock");
      if (timeZone && !TimeZone::withIdentifier(*timeZone))
        throw SceneError{"clock.timeZone is not a known zone"};
      locale = optionalText(*clock, "locale", "clock");
    }
    if (const json* bundle = member(scene, "bundle")) {
      if (!bundle->is_object()) throw SceneError{"bundle must be an object"};
      if (member(*bundle, "identifier")) bundleIdentifier = optionalText(*bundle, "identifier", "bundle");
      bundlePath = optionalText(*bundle, "path", "bundle");
    }
    if (auto folder = optionalText(scene, "applicationSupport", "scene"))
      applicationSupport = resolve(baseFolder, *folder);
    if (const json* apps = member(scene, "applications")) {
      if (!apps->is_array()) throw SceneError{"applications must be a list"};
      for (std::size_t i = 0; i < apps->size(); ++i) {
        const json& object = (*apps)[i];
        std::string where = "applications[" + std::to_string(i) + "]";
        if (!object.is_object()) throw SceneError{where + " must be an object"};
        SimApplication app;
        app.name = optionalText(object, "name", where).value_or("");
        const json* pid = member(object, "pid");
        if (!pid) throw SceneError{where + ".pid is missing"};
        app.pid = integer<std::int32_t>(*pid, where + ".pid");
        app.bundleIdentifier = optionalText(object, "bundleIdentifier", where).value_or("");
        if (const json* tree = member(object, "accessibility")) {
          checkElement(*tree, where + ".accessibility");
          applicationElements.emplace_back(app.pid, tree);
        }
        applications.push_back(std::move(app));
      }
    }
    if (const json* list = member(scene, "windows")) {
      if (!list->is_array()) throw SceneError{"windows must be a list"};
      for (std::size_t i = 0; i < list->size(); ++i) {
        std::string where = "windows[" + std::to_string(i) + "]";
        windows.push_back(window((*list)[i], baseFolder, where));
        if (const json* tree = member((*list)[i], "accessibility")) {
          checkElement(*tree, where + ".accessibility");
          windowElements.emplace_back(windows.back().pid, windows.back().frame, tree);
        }
      }
    }
    if (const json* failures = member(scene, "failures")) {
      if (!failures->is_object()) throw SceneError{"failures must be an object"};
      if (auto message = optionalText(*failures, "enumeration", "failures"))
        enumeration = unavailable(*message);
      if (auto message = optionalText(*failures, "applicationSupport", "failures"))
        support = unavailable(*message);
      if (const json* v = member(*failures, "windowList"))
        windowListFails = boolean(*v, "failures.windowList");
      if (const json* v = member(*failures, "capture")) {
        if (!v->is_array()) throw SceneError{"failures.capture must be a list"};
        for (const json& n : *v) captureFailures.push_back(integer<std::uint32_t>(n, "failures.capture"));
      }
      if (const json* v = member(*failures, "unwritable")) {
        if (!v->is_array()) throw SceneError{"failures.unwritable must be a list"};
        for (const json& p : *v) unwritable.push_back(resolve(baseFolder, text(p, "failures.unwritable")));
      }
    }

    if (now) desktop.setNow(*now);
    if (timeZone) desktop.setTimeZone(*timeZone);
    if (locale) desktop.setLocale(*locale);
    if (bundleIdentifier) desktop.setBundleIdentifier(*bundleIdentifier);
    if (bundlePath) desktop.setBundlePath(*bundlePath);
    if (applicationSupport) desktop.setApplicationSupportFolder(*applicationSupport);
    for (SimApplication& app : applications) desktop.addApplication(std::move(app));
    for (SimWindow& w : windows) desktop.addWindow(std::move(w));
    if (enumeration) desktop.failEnumeration(enumeration);
    if (support) desktop.failApplicationSupport(support);
    if (windowListFails) desktop.failWindowList(true);
    for (std::uint32_t n : captureFailures)
      desktop.failCapture(n, unavailable("The window cannot be captured."));
    for (const Path& p : unwritable) desktop.makeUnwritable(p);
    SimAccessibility& accessibility = desktop.accessibility();
    for (const auto& [pid, tree] : applicationElements)
      accessibility.fillFromJson(accessibility.application(pid), *tree);
    for (const auto& [pid, frame, tree] : windowElements)
      accessibility.fillFromJson(accessibility.addWindow(pid, frame), *tree);
    return Status();
  } catch (const SceneError& error) {
    return Unexpected(sceneError(error.message));
  }
}

Status loadSceneFile(SimDesktop& desktop, const Path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Unexpected(sceneError("cannot open scene file " + file.string()));
  std::ostringstream contents;
  contents << in.rdbuf();
  return loadScene(desktop, contents.str(), file.parent_path());
}

}  // namespace lumaret::platform::sim
