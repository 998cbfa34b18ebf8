#include "platform/gnome/shell_extension.h"

#include <gio/gio.h>
#include <png.h>

#include <algorithm>
#include <cstring>

namespace lumaret::gnome {

namespace {

constexpr const char* kObjectPath = "/app/lumaret/Lumaret/Shell";
constexpr const char* kInterface = "app.lumaret.Lumaret.Shell1";

struct VariantPtr {
  GVariant* v = nullptr;
  ~VariantPtr() {
    if (v) g_variant_unref(v);
  }
};

ShellError errorOf(GError* error) {
  ShellError out{ShellFailure::failed, error ? error->message : "unknown error"};
  if (error) {
    g_autofree char* remote = g_dbus_error_get_remote_error(error);
    const std::string name = remote ? remote : "";
    auto endsWith = [&](const char* suffix) {
      const size_t n = std::strlen(suffix);
      return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
    };
    if (endsWith(".AccessDenied")) {
      out.failure = ShellFailure::refused;
    } else if (endsWith(".NoSuchWindow")) {
      out.failure = ShellFailure::gone;
    } else if (endsWith(".Error.Timeout") || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      out.failure = ShellFailure::timeout;
    } else if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
               name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
               name == "org.freedesktop.DBus.Error.UnknownObject" ||
               name == "org.freedesktop.DBus.Error.UnknownMethod") {
      out.failure = ShellFailure::unavailable;
    }
    g_dbus_error_strip_remote_error(error);
    out.message = error->message;
    g_error_free(error);
  }
  return out;
}

ShellRect rectOf(GVariant* v) {
  ShellRect r;
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE("(iiii)")))
    g_variant_get(v, "(iiii)", &r.x, &r.y, &r.width, &r.height);
  return r;
}

}  // namespace

std::unique_ptr<ShellExtension> ShellExtension::connect(std::string* error) {
  GError* e = nullptr;
  g_autofree char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  GDBusConnection* connection =
      address ? g_dbus_connection_new_for_address_sync(
                    address,
                    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                    nullptr, nullptr, &e)
              : nullptr;
  if (!connection) {
    if (error) *error = e ? e->message : "no session bus";
    if (e) g_error_free(e);
    return nullptr;
  }
  // A shell that goes away must not take this process with it.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return std::unique_ptr<ShellExtension>(new ShellExtension(connection));
}

ShellExtension::~ShellExtension() {
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

bool ShellExtension::present() {
  VariantPtr reply{g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "NameHasOwner",
                                               g_variant_new("(s)", kShellBusName), G_VARIANT_TYPE("(b)"),
                                               G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr)};
  gboolean owned = FALSE;
  if (reply.v) g_variant_get(reply.v, "(b)", &owned);
  return owned;
}

ShellResult<std::vector<ShellWindow>> ShellExtension::list(std::chrono::milliseconds timeout) {
  GError* e = nullptr;
  VariantPtr reply{g_dbus_connection_call_sync(
      connection_, kShellBusName, kObjectPath, kInterface, "ListWindows", nullptr, G_VARIANT_TYPE("(aa{sv})"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(timeout.count()), nullptr, &e)};
  if (!reply.v) return errorOf(e);
  std::vector<ShellWindow> out;
  GVariantIter* windows = nullptr;
  g_variant_get(reply.v, "(aa{sv})", &windows);
  GVariant* dict = nullptr;
  while (g_variant_iter_next(windows, "@a{sv}", &dict)) {
    ShellWindow w;
    GVariantDict d;
    g_variant_dict_init(&d, dict);
    const char* s = nullptr;
    g_variant_dict_lookup(&d, "id", "t", &w.id);
    g_variant_dict_lookup(&d, "pid", "i", &w.pid);
    if (g_variant_dict_lookup(&d, "title", "&s", &s)) w.title = s;
    if (g_variant_dict_lookup(&d, "wm-class", "&s", &s)) w.wmClass = s;
    if (g_variant_dict_lookup(&d, "app-id", "&s", &s)) w.appId = s;
    gboolean b = FALSE;
    if (g_variant_dict_lookup(&d, "minimized", "b", &b)) w.minimised = b;
    if (g_variant_dict_lookup(&d, "on-current-workspace", "b", &b)) w.onCurrentWorkspace = b;
    VariantPtr frame{g_variant_dict_lookup_value(&d, "frame", G_VARIANT_TYPE("(iiii)"))};
    VariantPtr buffer{g_variant_dict_lookup_value(&d, "buffer", G_VARIANT_TYPE("(iiii)"))};
    w.frame = rectOf(frame.v);
    w.buffer = rectOf(buffer.v);
    g_variant_dict_clear(&d);
    g_variant_unref(dict);
    out.push_back(std::move(w));
  }
  g_variant_iter_free(windows);
  return out;
}

ShellResult<ShellImage> ShellExtension::capture(uint64_t id, PixelFormat format,
                                                std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
  if (left.count() <= 0) return ShellError{ShellFailure::timeout, "the deadline had passed"};
  // The shell gets the time left less a margin for the reply to come back.
  const auto shellTime = std::max<int64_t>(1, left.count() - std::min<int64_t>(100, left.count() / 5));
  GError* e = nullptr;
  VariantPtr reply{g_dbus_connection_call_sync(
      connection_, kShellBusName, kObjectPath, kInterface, "CaptureWindow",
      g_variant_new("(tsu)", static_cast<guint64>(id), format == PixelFormat::raw ? "raw" : "png",
                    static_cast<guint32>(shellTime)),
      G_VARIANT_TYPE("(a{sv}ay)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(left.count()), nullptr,
      &e)};
  if (!reply.v) return errorOf(e);
  VariantPtr info{g_variant_get_child_value(reply.v, 0)};
  VariantPtr data{g_variant_get_child_value(reply.v, 1)};
  gsize size = 0;
  const auto* bytes = static_cast<const uint8_t*>(g_variant_get_fixed_array(data.v, &size, 1));
  GVariantDict d;
  g_variant_dict_init(&d, info.v);
  guint32 width = 0, height = 0, stride = 0, channels = 4;
  gboolean fresh = FALSE;
  g_variant_dict_lookup(&d, "width", "u", &width);
  g_variant_dict_lookup(&d, "height", "u", &height);
  g_variant_dict_lookup(&d, "stride", "u", &stride);
  g_variant_dict_lookup(&d, "channels", "u", &channels);
  g_variant_dict_lookup(&d, "kept-fresh", "b", &fresh);
  g_variant_dict_clear(&d);
  wire_ = {size, fresh != FALSE};

  if (format == PixelFormat::png) {
    std::optional<ShellImage> image = decodePng(bytes, size);
    if (!image) return ShellError{ShellFailure::failed, "the shell's picture is not a PNG"};
    return std::move(*image);
  }
  if (width == 0 || height == 0 || (channels != 3 && channels != 4) || stride < width * channels ||
      size < static_cast<gsize>(stride) * (height - 1) + width * channels)
    return ShellError{ShellFailure::failed, "the shell's raw picture does not match its size"};
  ShellImage image;
  image.width = static_cast<int32_t>(width);
  image.height = static_cast<int32_t>(height);
  image.rgba.resize(static_cast<size_t>(width) * height * 4);
  for (guint32 y = 0; y < height; ++y) {
    const uint8_t* row = bytes + static_cast<size_t>(y) * stride;
    uint8_t* out = image.rgba.data() + static_cast<size_t>(y) * width * 4;
    for (guint32 x = 0; x < width; ++x) {
      std::memcpy(out + x * 4, row + x * channels, 3);
      out[x * 4 + 3] = 255;
    }
  }
  return image;
}

std::optional<ShellImage> decodePng(const uint8_t* data, std::size_t size) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data, size)) return std::nullopt;
  png.format = PNG_FORMAT_RGBA;
  ShellImage image;
  image.width = static_cast<int32_t>(png.width);
  image.height = static_cast<int32_t>(png.height);
  image.rgba.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) {
    png_image_free(&png);
    return std::nullopt;
  }
  for (size_t i = 3; i < image.rgba.size(); i += 4) image.rgba[i] = 255;
  return image;
}

}  // namespace lumaret::gnome
