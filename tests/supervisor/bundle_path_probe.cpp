// Prints the bundle path that the running executable sees, so tests can place it in a bundle.
#include <cstdio>

#include "platform/posix/process.h"

int main() {
  auto path = lumaret::platform::posix::mainBundlePath();
  std::printf("%s", path ? path->c_str() : "<none>");
  return 0;
}
