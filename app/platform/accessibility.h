#pragma once
// The accessibility family: the user interface of other applications as trees of
// elements whose attributes are read by name, each read giving a result code and, on
// success, a value.
//
// Backends: the simulated desktop (sim/sim_accessibility.h) and, later, AT-SPI. An
// element handle is opaque to the logic; a backend may map one handle to one native
// object or synthesise elements that have no native object of their own (AT-SPI's text
// runs become static-text elements, for instance). Every read is a synchronous request
// to the other application and may block until it answers or times out; nothing is
// cached here, so handles never go stale between passes.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "geometry.h"
#include "platform.h"

namespace lumaret::platform {

// Result codes of attribute reads, with the platform's values.
using AXError = int32_t;
inline constexpr AXError kAXErrorSuccess = 0;
inline constexpr AXError kAXErrorFailure = -25200;
inline constexpr AXError kAXErrorIllegalArgument = -25201;
inline constexpr AXError kAXErrorInvalidUIElement = -25202;
inline constexpr AXError kAXErrorCannotComplete = -25204;
inline constexpr AXError kAXErrorAttributeUnsupported = -25205;
inline constexpr AXError kAXErrorNotImplemented = -25208;
inline constexpr AXError kAXErrorAPIDisabled = -25211;
inline constexpr AXError kAXErrorNoValue = -25212;

// Attribute names and role values read by the capture engine.
inline constexpr std::string_view kAXWindowsAttribute = "AXWindows";
inline constexpr std::string_view kAXFrameAttribute = "AXFrame";
inline constexpr std::string_view kAXRoleAttribute = "AXRole";
inline constexpr std::string_view kAXTitleAttribute = "AXTitle";
inline constexpr std::string_view kAXDescriptionAttribute = "AXDescription";
inline constexpr std::string_view kAXURLAttribute = "AXURL";
inline constexpr std::string_view kAXChildrenAttribute = "AXChildren";
inline constexpr std::string_view kAXValueAttribute = "AXValue";
inline constexpr std::string_view kAXWebAreaRole = "AXWebArea";
inline constexpr std::string_view kAXStaticTextRole = "AXStaticText";
inline constexpr std::string_view kAXWindowRole = "AXWindow";
inline constexpr std::string_view kAXApplicationRole = "AXApplication";
// Password fields: a text field whose subrole says it is secure.
inline constexpr std::string_view kAXSubroleAttribute = "AXSubrole";
inline constexpr std::string_view kAXTextFieldRole = "AXTextField";
inline constexpr std::string_view kAXSecureTextFieldSubrole = "AXSecureTextField";

// A boxed geometry value ("AXFrame" gives one of type kAXValueTypeCGRect).
enum class AXValueType { kAXValueTypeIllegal, kAXValueTypeCGPoint, kAXValueTypeCGSize, kAXValueTypeCGRect };

struct AXValue {
  AXValueType type = AXValueType::kAXValueTypeIllegal;
  std::array<double, 4> numbers{};  // point: x, y; size: width, height; rect: x, y, w, h
  friend bool operator==(const AXValue&, const AXValue&) = default;
};

AXValue makeAXRectValue(const CGRect& rect);

// Extracts the rectangle of a value of type kAXValueTypeCGRect; false for any other type.
bool AXValueGetValue(const AXValue& value, AXValueType type, CGRect* rect);

// A URL value; `absoluteString` is the URL's absolute text as the platform renders it.
struct AXURLValue {
  std::string absoluteString;
  friend bool operator==(const AXURLValue&, const AXURLValue&) = default;
};

// Opaque handle of one element of another application. Copies refer to the same element.
class AXUIElement {
 public:
  AXUIElement() = default;
  AXUIElement(std::shared_ptr<const void> owner, uint64_t id) : owner_(std::move(owner)), id_(id) {}

  // The backend's own data: what keeps the element reachable, and which element it is.
  const std::shared_ptr<const void>& owner() const { return owner_; }
  uint64_t id() const { return id_; }
  bool isNull() const { return owner_ == nullptr; }

  friend bool operator==(const AXUIElement& a, const AXUIElement& b) {
    return a.owner_ == b.owner_ && a.id_ == b.id_;
  }

 private:
  std::shared_ptr<const void> owner_;
  uint64_t id_ = 0;
};

// The value of one attribute. Text is UTF-8. A value of another type than the one a
// caller expects counts as absent for that caller.
using AXAttributeValue = std::variant<std::monostate,            // no value
                                      std::string,               // text
                                      AXURLValue,                // URL
                                      AXValue,                   // boxed geometry
                                      AXUIElement,               // one element
                                      std::vector<AXUIElement>,  // list of elements
                                      double,                    // number
                                      bool>;

class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // Whether this process may use the accessibility interface. With `prompt`, the
  // platform may ask the user once to grant it.
  virtual bool isProcessTrusted() = 0;
  virtual bool isProcessTrustedWithOptions(bool prompt) = 0;

  // The application element of process `pid`. Always gives a handle; reads on the
  // handle of a process without accessibility fail.
  virtual AXUIElement createApplication(int32_t pid) = 0;

  // All attribute names of `element`, in the element's own order.
  virtual AXError copyAttributeNames(const AXUIElement& element, std::vector<std::string>& names) = 0;

  // The value of one attribute. On failure `value` is left as std::monostate.
  virtual AXError copyAttributeValue(const AXUIElement& element, std::string_view attribute,
                                     AXAttributeValue& value) = 0;
};

inline Accessibility& accessibility() { return detail::family(&Platform::accessibility, "Accessibility"); }

// The platform's own spellings, forwarding to accessibility().
bool AXIsProcessTrusted();
bool AXIsProcessTrustedWithOptions(bool prompt);
AXUIElement AXUIElementCreateApplication(int32_t pid);
AXError AXUIElementCopyAttributeNames(const AXUIElement& element, std::vector<std::string>* names);
AXError AXUIElementCopyAttributeValue(const AXUIElement& element, std::string_view attribute,
                                      AXAttributeValue* value);

}  // namespace lumaret::platform
