#include "platform/accessibility.h"

namespace lumaret::platform {

AXValue makeAXRectValue(const AXRect& rect) {
  return AXValue{AXValueType::kAXValueTypeCGRect, {rect.x, rect.y, rect.width, rect.height}};
}

bool AXValueGetValue(const AXValue& value, AXValueType type, AXRect* rect) {
  if (type != AXValueType::kAXValueTypeCGRect || value.type != type || rect == nullptr) return false;
  *rect = AXRect{value.numbers[0], value.numbers[1], value.numbers[2], value.numbers[3]};
  return true;
}

bool AXIsProcessTrusted() {
  return accessibility().isProcessTrusted();
}

bool AXIsProcessTrustedWithOptions(bool prompt) {
  return accessibility().isProcessTrustedWithOptions(prompt);
}

AXUIElement AXUIElementCreateApplication(int32_t pid) {
  return accessibility().createApplication(pid);
}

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
