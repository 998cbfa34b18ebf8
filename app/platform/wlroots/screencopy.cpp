#include "platform/wlroots/screencopy.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstring>

#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace lumaret::wlroots {

namespace {
using Clock = std::chrono::steady_clock;
}

bool toRgba(const std::uint8_t* data, int width, int height, int stride, std::uint32_t format, bool yInvert,
            Pixels& out) {
  bool bgrx = false;
  switch (format) {
    case WL_SHM_FORMAT_XRGB8888:
    case WL_SHM_FORMAT_ARGB8888:
      bgrx = true;
      break;
    case WL_SHM_FORMAT_XBGR8888:
    case WL_SHM_FORMAT_ABGR8888:
      break;
    default:
      return false;
  }
  if (width <= 0 || height <= 0 || stride < width * 4) return false;
  out.width = width;
  out.height = height;
  out.rgba.resize(std::size_t(width) * std::size_t(height) * 4);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* src = data + std::size_t(yInvert ? height - 1 - y : y) * std::size_t(stride);
    std::uint8_t* dst = out.rgba.data() + std::size_t(y) * std::size_t(width) * 4;
    for (int x = 0; x < width; ++x, src += 4, dst += 4) {
      dst[0] = bgrx ? src[2] : src[0];
      dst[1] = src[1];
      dst[2] = bgrx ? src[0] : src[2];
      dst[3] = 255;
    }
  }
  return true;
}

struct Screencopy::Impl {
  struct Output {
    wl_output* output = nullptr;
    std::string name;
  };
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_shm* shm = nullptr;
  zwlr_screencopy_manager_v1* manager = nullptr;
  std::uint32_t managerVersion = 0;
  std::vector<Output> outputs;
  std::mutex mutex;

  // The copy under way.
  struct Frame {
    std::uint32_t format = 0, width = 0, height = 0, stride = 0;
    bool haveShm = false, copied = false, ready = false, failed = false, yInvert = false;
    wl_buffer* buffer = nullptr;
    void* memory = MAP_FAILED;
    std::size_t size = 0;
  } frame;

  ~Impl() {
    for (Output& o : outputs)
      if (o.output) wl_output_destroy(o.output);
    if (manager) zwlr_screencopy_manager_v1_destroy(manager);
    if (shm) wl_shm_destroy(shm);
    if (registry) wl_registry_destroy(registry);
    if (display) wl_display_disconnect(display);
  }

  static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                     std::uint32_t version) {
    auto* self = static_cast<Impl*>(data);
    if (std::strcmp(interface, wl_shm_interface.name) == 0) {
      self->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    } else if (std::strcmp(interface, zwlr_screencopy_manager_v1_interface.name) == 0) {
      self->managerVersion = std::min<std::uint32_t>(version, 3);
      self->manager = static_cast<zwlr_screencopy_manager_v1*>(
          wl_registry_bind(registry, name, &zwlr_screencopy_manager_v1_interface, self->managerVersion));
    } else if (std::strcmp(interface, wl_output_interface.name) == 0) {
      auto* output = static_cast<wl_output*>(
          wl_registry_bind(registry, name, &wl_output_interface, std::min<std::uint32_t>(version, 4)));
      self->outputs.push_back({output, ""});
      wl_output_add_listener(output, &kOutputListener, self);
    }
  }
  static void globalRemove(void*, wl_registry*, std::uint32_t) {}
  static constexpr wl_registry_listener kRegistryListener = {global, globalRemove};

  static void outputGeometry(void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*,
                             const char*, int32_t) {}
  static void outputMode(void*, wl_output*, uint32_t, int32_t, int32_t, int32_t) {}
  static void outputDone(void*, wl_output*) {}
  static void outputScale(void*, wl_output*, int32_t) {}
  static void outputName(void* data, wl_output* output, const char* name) {
    for (Output& o : static_cast<Impl*>(data)->outputs)
      if (o.output == output) o.name = name ? name : "";
  }
  static void outputDescription(void*, wl_output*, const char*) {}
  static constexpr wl_output_listener kOutputListener = {outputGeometry, outputMode, outputDone,
                                                         outputScale,    outputName, outputDescription};

  // The buffer: offered (v1, v2: the shm offer alone; v3: every offer, then buffer_done).
  void copyInto(zwlr_screencopy_frame_v1* f) {
    if (frame.copied || !frame.haveShm) return;
    frame.size = std::size_t(frame.stride) * frame.height;
    const int fd = ::memfd_create("lumaret-screencopy", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(frame.size)) != 0) {
      if (fd >= 0) ::close(fd);
      frame.failed = true;
      return;
    }
    frame.memory = ::mmap(nullptr, frame.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<int32_t>(frame.size));
    frame.buffer = wl_shm_pool_create_buffer(pool, 0, int32_t(frame.width), int32_t(frame.height),
                                             int32_t(frame.stride), frame.format);
    wl_shm_pool_destroy(pool);
    ::close(fd);
    if (frame.memory == MAP_FAILED) {
      frame.failed = true;
      return;
    }
    zwlr_screencopy_frame_v1_copy(f, frame.buffer);
    frame.copied = true;
  }
  static void frameBuffer(void* data, zwlr_screencopy_frame_v1* f, uint32_t format, uint32_t width,
                          uint32_t height, uint32_t stride) {
    auto* self = static_cast<Impl*>(data);
    self->frame.format = format;
    self->frame.width = width;
    self->frame.height = height;
    self->frame.stride = stride;
    self->frame.haveShm = true;
    if (self->managerVersion < 3) self->copyInto(f);
  }
  static void frameFlags(void* data, zwlr_screencopy_frame_v1*, uint32_t flags) {
    static_cast<Impl*>(data)->frame.yInvert = flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
  }
  static void frameReady(void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {
    static_cast<Impl*>(data)->frame.ready = true;
  }
  static void frameFailed(void* data, zwlr_screencopy_frame_v1*) {
    static_cast<Impl*>(data)->frame.failed = true;
  }
  static void frameDamage(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t, uint32_t) {}
  static void frameDmabuf(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {}
  static void frameBufferDone(void* data, zwlr_screencopy_frame_v1* f) {
    static_cast<Impl*>(data)->copyInto(f);
  }
  static constexpr zwlr_screencopy_frame_v1_listener kFrameListener = {
      frameBuffer, frameFlags, frameReady, frameFailed, frameDamage, frameDmabuf, frameBufferDone};

  // Dispatches events until `done` holds or the deadline passes; false on a broken connection.
  template <class Done>
  bool runUntil(Done done, Clock::time_point deadline) {
    while (!done()) {
      while (wl_display_prepare_read(display) != 0) {
        if (wl_display_dispatch_pending(display) < 0) return false;
        if (done()) return true;
      }
      wl_display_flush(display);
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        wl_display_cancel_read(display);
        return done();
      }
      pollfd p{wl_display_get_fd(display), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) > 0) {
        if (wl_display_read_events(display) < 0) return false;
      } else {
        wl_display_cancel_read(display);
      }
      if (wl_display_dispatch_pending(display) < 0) return false;
    }
    return true;
  }
};

Screencopy::Screencopy() : impl_(std::make_unique<Impl>()) {}
Screencopy::~Screencopy() = default;

std::unique_ptr<Screencopy> Screencopy::open(std::string* error) {
  std::unique_ptr<Screencopy> s(new Screencopy());
  Impl& impl = *s->impl_;
  impl.display = wl_display_connect(nullptr);
  if (!impl.display) {
    if (error) *error = "cannot connect to the Wayland compositor";
    return nullptr;
  }
  impl.registry = wl_display_get_registry(impl.display);
  wl_registry_add_listener(impl.registry, &Impl::kRegistryListener, &impl);
  // Globals, then the outputs' names.
  wl_display_roundtrip(impl.display);
  wl_display_roundtrip(impl.display);
  if (!impl.manager || !impl.shm || impl.outputs.empty()) {
    if (error) *error = "the compositor offers no screencopy (zwlr_screencopy_manager_v1)";
    return nullptr;
  }
  return s;
}

bool Screencopy::copy(const std::string& output, int x, int y, int width, int height,
                      Clock::time_point deadline, Pixels& out, std::string* error) {
  std::lock_guard lock(impl_->mutex);
  Impl& impl = *impl_;
  wl_output* target = impl.outputs.front().output;
  for (const Impl::Output& o : impl.outputs)
    if (!output.empty() && o.name == output) target = o.output;
  impl.frame = Impl::Frame{};
  zwlr_screencopy_frame_v1* f =
      zwlr_screencopy_manager_v1_capture_output_region(impl.manager, 0, target, x, y, width, height);
  zwlr_screencopy_frame_v1_add_listener(f, &Impl::kFrameListener, &impl);
  const bool answered = impl.runUntil([&] { return impl.frame.ready || impl.frame.failed; }, deadline);
  bool ok = answered && impl.frame.ready && !impl.frame.failed;
  if (ok) {
    ok = toRgba(static_cast<const std::uint8_t*>(impl.frame.memory), int(impl.frame.width),
                int(impl.frame.height), int(impl.frame.stride), impl.frame.format, impl.frame.yInvert, out);
    if (!ok && error) *error = "the compositor copied in pixel format " + std::to_string(impl.frame.format);
  } else if (error) {
    *error = !answered ? "the compositor gave no copy in time" : "the compositor refused the copy";
  }
  zwlr_screencopy_frame_v1_destroy(f);
  if (impl.frame.buffer) wl_buffer_destroy(impl.frame.buffer);
  if (impl.frame.memory != MAP_FAILED) ::munmap(impl.frame.memory, impl.frame.size);
  wl_display_flush(impl.display);
  return ok;
}

}  // namespace lumaret::wlroots
