#include "platform.h"

#include <cstdio>
#include <cstdlib>

namespace lumaret::platform {

namespace detail {
std::atomic<const Platform*> gInstalled{nullptr};

void missingFamily(const char* name) {
  std::fprintf(stderr, "lumaret: the installed platform has nothing serving %s\n", name);
  std::abort();
}
}  // namespace detail

InstalledPlatform::InstalledPlatform(const Platform& platform)
    : platform_(platform), previous_(detail::gInstalled.exchange(&platform_, std::memory_order_acq_rel)) {}

InstalledPlatform::~InstalledPlatform() {
  // Guards go in the reverse order of their making; anything else would bring back a
  // platform whose objects may be gone.
  if (detail::gInstalled.load(std::memory_order_acquire) != &platform_) {
    std::fprintf(stderr, "lumaret: platforms uninstalled out of order\n");
    std::abort();
  }
  detail::gInstalled.store(previous_, std::memory_order_release);
}

}  // namespace lumaret::platform
