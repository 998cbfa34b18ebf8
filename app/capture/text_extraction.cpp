#include "capture/text_extraction.h"

#include <memory>

#include "platform/direction_marks.h"
#include "platform/log.h"
#include "utf8.h"

namespace lumaret {

using platform::AXAttributeValue;
using platform::AXError;
using platform::AXUIElement;

std::string_view webAreaTitleAttribute(ArchiverVariant variant) {
  return variant == ArchiverVariant::chrome ? platform::kAXTitleAttribute : platform::kAXDescriptionAttribute;
}

std::string_view archiverLogCategory(ArchiverVariant variant) {
  return variant == ArchiverVariant::chrome ? "GetChromeContent" : "GetSafariContent";
}

// ---- reads ---------------------------------------------------------------------------------

namespace {

AXAttributeValue readAttribute(const AXUIElement& element, std::string_view name) {
  AXAttributeValue value;
  if (platform::AXUIElementCopyAttributeValue(element, name, &value) != platform::kAXErrorSuccess) {
    return std::monostate{};
  }
  return value;
}

// Attribute as text, or nothing when it is absent or of another type.
std::optional<std::string> readText(const AXUIElement& element, std::string_view name) {
  AXAttributeValue value = readAttribute(element, name);
  if (auto* text = std::get_if<std::string>(&value)) return std::move(*text);
  return std::nullopt;
}

std::vector<AXUIElement> readChildren(const AXUIElement& element) {
  AXAttributeValue value = readAttribute(element, platform::kAXChildrenAttribute);
  if (auto* list = std::get_if<std::vector<AXUIElement>>(&value)) return std::move(*list);
  return {};
}

bool hasRole(const AXUIElement& element, std::string_view role) {
  const auto value = readText(element, platform::kAXRoleAttribute);
  return value && *value == role;
}

// Children still to visit below one element of a walk.
struct WalkFrame {
  std::vector<AXUIElement> children;
  size_t next = 0;
};

// What a walk does after visiting an element: go into its children, pass them by, or end.
enum class Walk { descend, skip, stop };

// Visits the elements below a root (its `children` first) depth first, in tree order. An
// explicit stack, not recursion: a page's tree may be as deep as the page makes it.
template <class Visit>
void walkBelow(std::vector<AXUIElement> children, Visit visit) {
  std::vector<WalkFrame> stack;
  stack.push_back({std::move(children), 0});
  while (!stack.empty()) {
    WalkFrame& frame = stack.back();
    if (frame.next == frame.children.size()) {
      stack.pop_back();
      continue;
    }
    const AXUIElement child = std::move(frame.children[frame.next++]);
    const Walk next = visit(child);
    if (next == Walk::stop) return;
    if (next == Walk::skip) continue;
    auto grandchildren = readChildren(child);
    if (!grandchildren.empty()) stack.push_back({std::move(grandchildren), 0});
  }
}

}  // namespace

void touchAttributes(const AXUIElement& element) {
  std::vector<std::string> names;
  if (platform::AXUIElementCopyAttributeNames(element, &names) != platform::kAXErrorSuccess) return;
  for (const auto& name : names) {
    AXAttributeValue ignored;
    platform::AXUIElementCopyAttributeValue(element, name, &ignored);
  }
}

std::pair<std::string, std::string> findWebArea(ArchiverVariant variant, const AXUIElement& root) {
  const std::string_view titleAttribute = webAreaTitleAttribute(variant);
  // A web area qualifies when it has a title text and a URL; its pair ends the search of
  // its subtree, which is then not walked.
  const auto qualify = [&](const AXUIElement& element) -> std::optional<std::pair<std::string, std::string>> {
    if (!hasRole(element, platform::kAXWebAreaRole)) return std::nullopt;
    auto title = readText(element, titleAttribute);
    AXAttributeValue url = readAttribute(element, platform::kAXURLAttribute);
    auto* address = std::get_if<platform::AXURLValue>(&url);
    if (!title || address == nullptr) return std::nullopt;
    return std::pair{std::move(*title), std::move(address->absoluteString)};
  };

  if (auto found = qualify(root)) return *found;
  std::pair<std::string, std::string> result;
  walkBelow(readChildren(root), [&](const AXUIElement& child) {
    auto found = qualify(child);
    if (!found) return Walk::descend;
    // A web area below the root counts only with an address; one without ends its
    // subtree all the same, and the search goes on with its next sibling.
    if (found->second.empty()) return Walk::skip;
    result = std::move(*found);
    return Walk::stop;
  });
  return result;
}

std::string collectStaticText(const AXUIElement& root) {
  std::string text;
  // Adds the element's text; false for a password field, whose subtree is never read.
  const auto addText = [&](const AXUIElement& element) {
    const std::optional<std::string> role = readText(element, platform::kAXRoleAttribute);
    if (!role) return true;
    if (*role == platform::kAXTextFieldRole || *role == platform::kAXSecureTextFieldSubrole) {
      return *role != platform::kAXSecureTextFieldSubrole &&
             readText(element, platform::kAXSubroleAttribute) != platform::kAXSecureTextFieldSubrole;
    }
    if (*role != platform::kAXStaticTextRole) return true;
    if (auto value = readText(element, platform::kAXValueAttribute)) {
      text += ' ';
      text += *value;
    }
    return true;
  };
  if (!addText(root)) return text;
  walkBelow(readChildren(root), [&](const AXUIElement& child) {
    text += ' ';
    return addText(child) ? Walk::descend : Walk::skip;
  });
  return text;
}

std::optional<AXUIElement> matchAXWindow(ArchiverVariant variant, const std::vector<AXUIElement>& windows,
                                         std::string_view expectedTitle,
                                         const platform::CGRect& expectedFrame,
                                         std::pair<std::string, std::string>* webArea) {
  const platform::Logger logger = platform::appLogger(archiverLogCategory(variant));
  for (const AXUIElement& window : windows) {
    AXAttributeValue frameValue;
    const AXError code =
        platform::AXUIElementCopyAttributeValue(window, platform::kAXFrameAttribute, &frameValue);
    if (code != platform::kAXErrorSuccess) {
      logger.error("Failed to copy attribute value to axFrameValue. Error code: %d", code);
      continue;
    }
    platform::CGRect frame;
    const auto* boxed = std::get_if<platform::AXValue>(&frameValue);
    if (boxed == nullptr ||
        !platform::AXValueGetValue(*boxed, platform::AXValueType::kAXValueTypeCGRect, &frame)) {
      logger.error("Failed to extract CGRect value from AXValue");
      continue;
    }
    std::pair<std::string, std::string> area = findWebArea(variant, window);
    const std::string title = normalizeTitle(area.first);
    logger.log("AXTitle: %s, SCTitle: %s", title, expectedTitle);
    if ((title.empty() || sameTitle(title, expectedTitle)) &&
        platform::CGRectEqualToRect(frame, expectedFrame)) {
      if (webArea != nullptr) *webArea = std::move(area);
      return window;
    }
  }
  return std::nullopt;
}

}  // namespace lumaret
