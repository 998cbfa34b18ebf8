#include "accessibility_pages.h"

#include <memory>

#include "log.h"
#include "screen_capture.h"
#include "titles.h"
#include "window_list.h"

namespace lumaret::platform {

std::string_view webAreaTitleAttribute(BrowserFamily browser) {
  return browser == BrowserFamily::chromium ? kAXTitleAttribute : kAXDescriptionAttribute;
}

// ---- reads ---------------------------------------------------------------------------------

namespace {

AXAttributeValue readAttribute(const AXUIElement& element, std::string_view name) {
  AXAttributeValue value;
  if (AXUIElementCopyAttributeValue(element, name, &value) != kAXErrorSuccess) {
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
  AXAttributeValue value = readAttribute(element, kAXChildrenAttribute);
  if (auto* list = std::get_if<std::vector<AXUIElement>>(&value)) return std::move(*list);
  return {};
}

bool hasRole(const AXUIElement& element, std::string_view role) {
  const auto value = readText(element, kAXRoleAttribute);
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
  if (AXUIElementCopyAttributeNames(element, &names) != kAXErrorSuccess) return;
  for (const auto& name : names) {
    AXAttributeValue ignored;
    AXUIElementCopyAttributeValue(element, name, &ignored);
  }
}

std::pair<std::string, std::string> findWebArea(BrowserFamily browser, const AXUIElement& root) {
  const std::string_view titleAttribute = webAreaTitleAttribute(browser);
  // A web area qualifies when it has a title text and a URL; its pair ends the search of
  // its subtree, which is then not walked.
  const auto qualify = [&](const AXUIElement& element) -> std::optional<std::pair<std::string, std::string>> {
    if (!hasRole(element, kAXWebAreaRole)) return std::nullopt;
    auto title = readText(element, titleAttribute);
    AXAttributeValue url = readAttribute(element, kAXURLAttribute);
    auto* address = std::get_if<AXURLValue>(&url);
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
    const std::optional<std::string> role = readText(element, kAXRoleAttribute);
    if (!role) return true;
    if (*role == kAXTextFieldRole || *role == kAXSecureTextFieldSubrole) {
      return *role != kAXSecureTextFieldSubrole &&
             readText(element, kAXSubroleAttribute) != kAXSecureTextFieldSubrole;
    }
    if (*role != kAXStaticTextRole) return true;
    if (auto value = readText(element, kAXValueAttribute)) {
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

std::optional<AXUIElement> matchAXWindow(BrowserFamily browser, const std::vector<AXUIElement>& windows,
                                         std::string_view expectedTitle, const CGRect& expectedFrame,
                                         std::pair<std::string, std::string>* webArea, bool logged) {
  const Logger logger = appLogger(pageLogCategory(browser));
  for (const AXUIElement& window : windows) {
    AXAttributeValue frameValue;
    const AXError code = AXUIElementCopyAttributeValue(window, kAXFrameAttribute, &frameValue);
    if (code != kAXErrorSuccess) {
      if (logged) logger.error("Failed to copy attribute value to axFrameValue. Error code: %d", code);
      continue;
    }
    CGRect frame;
    const auto* boxed = std::get_if<AXValue>(&frameValue);
    if (boxed == nullptr || !AXValueGetValue(*boxed, AXValueType::kAXValueTypeCGRect, &frame)) {
      if (logged) logger.error("Failed to extract CGRect value from AXValue");
      continue;
    }
    std::pair<std::string, std::string> area = findWebArea(browser, window);
    const std::string title = normalizeTitle(area.first);
    if (logged) logger.log("AXTitle: %s, SCTitle: %s", title, expectedTitle);
    if ((title.empty() || sameTitle(title, expectedTitle)) && CGRectEqualToRect(frame, expectedFrame)) {
      if (webArea != nullptr) *webArea = std::move(area);
      return window;
    }
  }
  return std::nullopt;
}

PageReading readAccessiblePage(const BrowserWindow& window, bool withText) {
  const AXUIElement application = AXUIElementCreateApplication(window.pid);
  touchAttributes(application);
  AXAttributeValue windowsValue;
  const AXError windowsRead = AXUIElementCopyAttributeValue(application, kAXWindowsAttribute, &windowsValue);
  const auto* windows = std::get_if<std::vector<AXUIElement>>(&windowsValue);
  if (windowsRead != kAXErrorSuccess || windows == nullptr)
    return Unexpected(PageUnreadable::browserNotReadable);
  const CGRect frame = CGRectMake(window.frame.x, window.frame.y, window.frame.width, window.frame.height);
  std::pair<std::string, std::string> webArea;
  const std::optional<AXUIElement> own =
      matchAXWindow(window.browser, *windows, normalizeTitle(window.title.value_or("")), frame, &webArea,
                    /*logged=*/!withText);
  if (!own) return Unexpected(PageUnreadable::noMatchingFrame);
  Page page{std::move(webArea.second), std::move(webArea.first), {}};
  if (withText) {
    std::string text = collectStaticText(*own);
    if (!text.empty()) page.textRuns.push_back(std::move(text));
  }
  return page;
}

namespace {

std::optional<BrowserWindow> browserWindowOf(const SCWindow& window) {
  if (!window.owningApplication) return std::nullopt;
  const std::optional<BrowserFamily> family = browserFamilyOf(window.owningApplication->applicationName);
  if (!family) return std::nullopt;
  BrowserWindow out;
  out.id = window.windowID;
  out.pid = window.owningApplication->processID;
  out.browser = *family;
  out.application = window.owningApplication->applicationName;
  out.frame = {window.frame.origin.x, window.frame.origin.y, window.frame.size.width,
               window.frame.size.height};
  out.isPrivate = window.isPrivate;
  out.minimised = !window.isOnScreen;
  out.popupShown = window.popupShown;
  // The window list names the window: its entry's name is its title, whatever its type.
  const std::optional<CGWindowInfo> entry = getWindowInfo(window.windowID);
  if (!entry) {
    out.described = false;
  } else if (entry->find(kCGWindowName) != entry->end()) {
    out.title = windowInfoString(*entry, kCGWindowName).value_or(window.title.value_or(""));
  }
  return out;
}

}  // namespace

Expected<std::vector<BrowserWindow>, Error> AccessibilityDesktop::list() {
  Result<SCShareableContent> content =
      screenCapture().getShareableContent(/*excludingDesktopWindows=*/false, /*onScreenWindowsOnly=*/true);
  if (!content) return Unexpected(content.error());
  std::vector<BrowserWindow> out;
  for (const SCWindow& window : content->windows)
    if (std::optional<BrowserWindow> browser = browserWindowOf(window)) out.push_back(std::move(*browser));
  return out;
}

std::optional<BrowserWindow> AccessibilityDesktop::describe(WindowId id) {
  const std::optional<CGWindowInfo> entry = getWindowInfo(id);
  if (!entry) return std::nullopt;
  BrowserWindow out;
  out.id = id;
  out.pid = windowInfoInt32(*entry, kCGWindowOwnerPID).value_or(0);
  const std::optional<std::string> name = windowInfoString(*entry, kCGWindowOwnerName);
  out.application = name.value_or("");
  if (name) out.browser = browserFamilyOf(*name).value_or(BrowserFamily::chromium);
  out.title = windowInfoString(*entry, kCGWindowName);
  const auto bounds = entry->find(kCGWindowBounds);
  if (bounds != entry->end())
    if (const auto* rect = std::get_if<CGRect>(&bounds->second))
      out.frame = {rect->origin.x, rect->origin.y, rect->size.width, rect->size.height};
  return out;
}

WindowPicture AccessibilityDesktop::capture(const BrowserWindow& window,
                                            std::chrono::steady_clock::time_point) {
  SCWindow target;
  target.windowID = window.id;
  target.frame = CGRectMake(window.frame.x, window.frame.y, window.frame.width, window.frame.height);
  target.title = window.title;
  const Result<std::shared_ptr<const CGImage>> captured = screenCapture().captureImage(
      SCContentFilter::initWithDesktopIndependentWindow(target), SCStreamConfiguration{});
  if (!captured) return Unexpected(getWindowInfo(window.id) ? CaptureFailure::refused : CaptureFailure::gone);
  if (!*captured) return Unexpected(CaptureFailure::stale);
  return *captured;
}

void AccessibilityDesktop::addTo(Platform& platform) {
  if (!platform.browserWindows) platform.browserWindows = this;
  if (!platform.pages) platform.pages = this;
  if (!platform.windowCapture) platform.windowCapture = this;
}

}  // namespace lumaret::platform
