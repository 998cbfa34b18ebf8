#include "platform/wlroots/sway_ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>

namespace lumaret::wlroots {

namespace {

constexpr std::uint8_t kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr std::uint32_t kGetTree = 4;

Rect rectOf(const nlohmann::json& r) {
  Rect out;
  if (!r.is_object()) return out;
  out.x = r.value("x", 0);
  out.y = r.value("y", 0);
  out.width = r.value("width", 0);
  out.height = r.value("height", 0);
  return out;
}

struct Walk {
  std::vector<View> views;

  void node(const nlohmann::json& n, const std::string& output, const Rect& outputRect, bool floating) {
    if (!n.is_object()) return;
    std::string out = output;
    Rect outRect = outputRect;
    const std::string type = n.value("type", "");
    if (type == "output") {
      out = n.value("name", "");
      outRect = rectOf(n.value("rect", nlohmann::json()));
    }
    const bool isView = (type == "con" || type == "floating_con") && n.contains("pid") &&
                        n["pid"].is_number() && n.value("nodes", nlohmann::json::array()).empty();
    if (isView) {
      View v;
      v.id = n.value("id", std::int64_t(0));
      v.pid = n.value("pid", 0);
      if (n.contains("app_id") && n["app_id"].is_string()) v.appId = n["app_id"].get<std::string>();
      if (v.appId.empty() && n.contains("window_properties") && n["window_properties"].is_object())
        v.appId = n["window_properties"].value("class", "");
      if (n.contains("name") && n["name"].is_string()) v.title = n["name"].get<std::string>();
      const Rect rect = rectOf(n.value("rect", nlohmann::json()));
      const Rect inner = rectOf(n.value("window_rect", nlohmann::json()));
      v.content = {rect.x + inner.x, rect.y + inner.y, inner.width, inner.height};
      v.output = out;
      v.outputRect = outRect;
      v.visible = n.value("visible", false);
      v.floating = floating || type == "floating_con";
      views.push_back(std::move(v));
      return;
    }
    for (const char* key : {"nodes", "floating_nodes"}) {
      if (!n.contains(key) || !n[key].is_array()) continue;
      for (const nlohmann::json& child : n[key])
        node(child, out, outRect, floating || std::strcmp(key, "floating_nodes") == 0);
    }
  }
};

}  // namespace

std::optional<std::vector<View>> parseTree(std::string_view json, std::int32_t ownPid) {
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || doc.value("type", "") != "root") return std::nullopt;
  Walk walk;
  walk.node(doc, "", {}, false);
  std::vector<View>& views = walk.views;
  // Floating windows lie over tiled ones; among floating ones the later in the tree is on top.
  std::vector<View> floating;
  for (const View& v : views)
    if (v.floating) floating.insert(floating.begin(), v);
  std::vector<View> ordered = floating;
  for (const View& v : views)
    if (!v.floating) ordered.push_back(v);
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    for (std::size_t above = 0; above < i; ++above) {
      const View& a = ordered[above];
      if (a.pid != ownPid && a.visible && ordered[i].visible && a.output == ordered[i].output &&
          a.content.intersects(ordered[i].content))
        ordered[i].covered = true;
    }
  }
  return ordered;
}

std::optional<std::string> getTree(const std::string& socketPath, int timeoutMs, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<std::string> {
    if (error) *error = why;
    return std::nullopt;
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.empty() || socketPath.size() >= sizeof(addr.sun_path))
    return fail("no IPC socket ($SWAYSOCK)");
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail("cannot connect to " + socketPath + ": " + std::strerror(errno));
  // The magic, the payload's length (none) and the message type, little-endian like the hosts.
  std::uint8_t header[14] = {};
  std::copy(std::begin(kMagic), std::end(kMagic), header);
  for (int i = 0; i < 4; ++i) header[10 + i] = static_cast<std::uint8_t>(kGetTree >> (8 * i));
  if (::send(fd, header, sizeof header, MSG_NOSIGNAL) != sizeof header)
    return fail("cannot write to the IPC socket");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string data;
  auto readSome = [&](std::size_t want) {
    while (data.size() < want) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count();
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  };
  if (!readSome(14) || std::memcmp(data.data(), kMagic, 6) != 0) return fail("no answer on the IPC socket");
  std::uint32_t size = 0;
  std::memcpy(&size, data.data() + 6, 4);
  if (size > (64u << 20)) return fail("the IPC answer is too large");
  if (!readSome(14 + std::size_t(size))) return fail("the IPC answer was cut short");
  return data.substr(14, size);
}

}  // namespace lumaret::wlroots
