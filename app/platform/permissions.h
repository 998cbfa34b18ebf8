#pragma once
// The two privacy permissions capturing needs, asked afresh at every call.
#include <cstdint>
#include <optional>
#include <string>

#include "platform.h"

namespace lumaret::platform {

using CGDirectDisplayID = std::uint32_t;
// 'BGRA'
inline constexpr std::int32_t kCVPixelFormatType_32BGRA = 0x42475241;

// What the user does to let Lumaret capture, in the desktop's own words: one alert's text.
struct PermissionInstructions {
  std::string messageText;
  std::string informativeText;
};

class Permissions {
 public:
  virtual ~Permissions() = default;
  virtual bool AXIsProcessTrusted() = 0;
  // With prompt, the platform shows its own prompt leading to the accessibility settings.
  virtual bool AXIsProcessTrustedWithOptions(bool kAXTrustedCheckOptionPrompt) = 0;
  virtual bool CGPreflightScreenCaptureAccess() = 0;
  virtual CGDirectDisplayID CGMainDisplayID() = 0;
  // Creates a display stream and releases it at once without starting it; an application
  // without screen-recording permission gets the platform's permission prompt. False when
  // no stream could be created.
  virtual bool CGDisplayStreamCreateWithDispatchQueue(CGDirectDisplayID display, std::size_t outputWidth,
                                                      std::size_t outputHeight, std::int32_t pixelFormat) = 0;
  // A desktop whose screen-capture permission is not the System Preferences steps (GNOME,
  // where Lumaret's Shell extension grants it) says here what to do; nothing otherwise.
  virtual std::optional<PermissionInstructions> screenCaptureInstructions() { return std::nullopt; }
};
inline Permissions& permissions() { return detail::family(&Platform::permissions, "Permissions"); }

}  // namespace lumaret::platform
