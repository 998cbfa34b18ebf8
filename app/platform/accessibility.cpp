#include "accessibility.h"

namespace lumaret::platform {

AXValue makeAXRectValue(const CGRect& rect) {
  return AXValue{AXValueType::kAXValueTypeCGRect,
                 {rect.origin.x, rect.origin.y, rect.size.width, rect.size.height}};
}

bool AXValueGetValue(const AXValue& value, AXValueType type, CGRect* rect) {
  if (type != AXValueType::kAXValueTypeCGRect || value.type != type || rect == nullptr) return false;
  *rect = CGRectMake(value.numbers[0], value.numbers[1], value.numbers[2], value.numbers[3]);
  return true;
}

bool AXIsProcessTrusted() { return accessibility().isProcessTrusted(); }

bool AXIsProcessTrustedWithOptions(bool prompt) {
  return accessibility().isProcessTrustedWithOptions(prompt);
}

AXUIElement AXUIElementCreateApplication(int32_t pid) { return accessibility().createApplication(pid); }

AXError AXUIElementCopyAttributeNames(const AXUIElement& element, std::vector<std::string>* names) {
  std::vector<std::string> scratch;
  return accessibility().copyAttributeNames(element, names ? *names : scratch);
}

AXError AXUIElementCopyAttributeValue(const AXUIElement& element, std::string_view attribute,
                                      AXAttributeValue* value) {
  AXAttributeValue scratch;
  return accessibility().copyAttributeValue(element, attribute, value ? *value : scratch);
}

}  // namespace lumaret::platform
