#include "platform/linux/linux_accessibility.h"

#include <memory>
#include <optional>
#include <vector>

#include "platform/linux/atspi_reader.h"

namespace lumaret::linuxdesk {

using namespace platform;

namespace {

enum class Kind { application, window, webArea, staticText };

struct Node {
  Kind kind;
  AtspiRef object;                                // none for static text
  std::string text;                               // static text: its run
  std::optional<std::vector<uint64_t>> children;  // filled on first read
};

// Everything reached from one application element. Released under the AT-SPI lock, since
// dropping the last handle may happen on any thread.
struct Tree {
  int32_t pid = 0;
  bool applicationLooked = false;
  std::vector<Node> nodes;

  ~Tree() {
    std::lock_guard lock(AtspiReader::mutex());
    nodes.clear();
  }

  uint64_t add(Node node) {
    nodes.push_back(std::move(node));
    return nodes.size() - 1;
  }
};

Tree* treeOf(const AXUIElement& element) {
  // Handles come only from this backend while it is installed.
  return const_cast<Tree*>(static_cast<const Tree*>(element.owner().get()));
}

AXUIElement handle(const AXUIElement& from, uint64_t id) { return AXUIElement(from.owner(), id); }

std::vector<AXUIElement> handles(const AXUIElement& from, const std::vector<uint64_t>& ids) {
  std::vector<AXUIElement> out;
  out.reserve(ids.size());
  for (uint64_t id : ids) out.push_back(handle(from, id));
  return out;
}

// The application's AT-SPI object, looked up on first use; nothing when the process has none.
const AtspiRef* applicationObject(Tree& tree) {
  Node& app = tree.nodes[0];
  if (!tree.applicationLooked) {
    tree.applicationLooked = true;
    if (std::optional<AtspiApplication> a = AtspiReader::applicationForPid(tree.pid)) {
      app.object = std::move(a->app);
    }
  }
  return app.object ? &app.object : nullptr;
}

const std::vector<uint64_t>& childrenOf(Tree& tree, uint64_t id) {
  if (tree.nodes[id].children) return *tree.nodes[id].children;
  std::vector<uint64_t> ids;
  // Copy what is needed: adding nodes may move the vector.
  Kind kind = tree.nodes[id].kind;
  AtspiRef object = tree.nodes[id].object;
  switch (kind) {
    case Kind::application:
      if (const AtspiRef* app = applicationObject(tree)) {
        for (AtspiRef& frame : AtspiReader::frames(*app)) {
          // A private window is never read, nor matched against another window's place.
          if (isPrivateWindowName(AtspiReader::name(frame))) continue;
          ids.push_back(tree.add(Node{Kind::window, std::move(frame), {}, std::nullopt}));
        }
      }
      break;
    case Kind::window:
      if (std::optional<AtspiRef> doc = AtspiReader::activeDocument(object)) {
        ids.push_back(tree.add(Node{Kind::webArea, std::move(*doc), {}, std::nullopt}));
      }
      break;
    case Kind::webArea:
      for (std::string& run :
           AtspiReader::textRuns(object, std::chrono::steady_clock::now() + kPageTextBudget)) {
        ids.push_back(tree.add(Node{Kind::staticText, AtspiRef(), std::move(run), std::nullopt}));
      }
      break;
    case Kind::staticText:
      break;
  }
  tree.nodes[id].children = std::move(ids);
  return *tree.nodes[id].children;
}

}  // namespace

bool LinuxAccessibility::isProcessTrusted() { return AtspiReader::initialized(); }

bool LinuxAccessibility::isProcessTrustedWithOptions(bool) { return isProcessTrusted(); }

AXUIElement LinuxAccessibility::createApplication(int32_t pid) {
  std::lock_guard lock(AtspiReader::mutex());
  // Signals queued since the last pass go now, so they never pile up.
  AtspiReader::drainEvents();
  auto tree = std::make_shared<Tree>();
  tree->pid = pid;
  tree->add(Node{Kind::application, AtspiRef(), {}, std::nullopt});
  return AXUIElement(std::shared_ptr<const void>(tree, tree.get()), 0);
}

AXError LinuxAccessibility::copyAttributeNames(const AXUIElement& element, std::vector<std::string>& names) {
  names.clear();
  Tree* tree = treeOf(element);
  if (!tree || element.id() >= tree->nodes.size()) return kAXErrorInvalidUIElement;
  std::lock_guard lock(AtspiReader::mutex());
  switch (tree->nodes[element.id()].kind) {
    case Kind::application: {
      const AtspiRef* app = applicationObject(*tree);
      if (!app) return kAXErrorCannotComplete;
      // Chromium fills its window trees only once some client asked for its attributes.
      AtspiReader::touch(*app);
      names = {"AXRole", "AXTitle", "AXWindows"};
      break;
    }
    case Kind::window:
      names = {"AXRole", "AXTitle", "AXFrame", "AXChildren"};
      break;
    case Kind::webArea:
      names = {"AXRole", "AXTitle", "AXDescription", "AXURL", "AXChildren"};
      break;
    case Kind::staticText:
      names = {"AXRole", "AXValue"};
      break;
  }
  return kAXErrorSuccess;
}

AXError LinuxAccessibility::copyAttributeValue(const AXUIElement& element, std::string_view attribute,
                                               AXAttributeValue& value) {
  value = std::monostate{};
  Tree* tree = treeOf(element);
  if (!tree || element.id() >= tree->nodes.size()) return kAXErrorInvalidUIElement;
  std::lock_guard lock(AtspiReader::mutex());
  const uint64_t id = element.id();
  const Kind kind = tree->nodes[id].kind;

  if (attribute == kAXRoleAttribute) {
    static constexpr std::string_view roles[] = {kAXApplicationRole, kAXWindowRole, kAXWebAreaRole,
                                                 kAXStaticTextRole};
    value = std::string(roles[static_cast<int>(kind)]);
    return kAXErrorSuccess;
  }
  if (kind == Kind::staticText) {
    if (attribute == kAXValueAttribute) {
      value = tree->nodes[id].text;
      return kAXErrorSuccess;
    }
    return kAXErrorAttributeUnsupported;
  }
  if (kind == Kind::application) {
    const AtspiRef* app = applicationObject(*tree);
    if (!app) return kAXErrorCannotComplete;
    if (attribute == kAXWindowsAttribute || attribute == kAXChildrenAttribute) {
      value = handles(element, childrenOf(*tree, id));
      return kAXErrorSuccess;
    }
    if (attribute == kAXTitleAttribute) {
      value = AtspiReader::name(*app);
      return kAXErrorSuccess;
    }
    return kAXErrorAttributeUnsupported;
  }

  AtspiRef object = tree->nodes[id].object;
  if (attribute == kAXChildrenAttribute) {
    value = handles(element, childrenOf(*tree, id));
    return kAXErrorSuccess;
  }
  if (kind == Kind::window) {
    if (attribute == kAXFrameAttribute) {
      std::optional<X11Rect> r = AtspiReader::screenExtents(object);
      if (!r) return kAXErrorCannotComplete;
      value = makeAXRectValue(CGRectMake(r->x, r->y, r->width, r->height));
      return kAXErrorSuccess;
    }
    if (attribute == kAXTitleAttribute) {
      value = AtspiReader::name(object);
      return kAXErrorSuccess;
    }
    return kAXErrorAttributeUnsupported;
  }
  // The web area.
  if (attribute == kAXTitleAttribute) {
    value = AtspiReader::name(object);
    return kAXErrorSuccess;
  }
  if (attribute == kAXDescriptionAttribute || attribute == kAXURLAttribute) {
    AtspiDocumentInfo info = AtspiReader::documentInfo(object);
    if (attribute == kAXDescriptionAttribute) {
      value = info.description;
      return kAXErrorSuccess;
    }
    if (info.url.empty()) return kAXErrorNoValue;
    value = AXURLValue{info.url};
    return kAXErrorSuccess;
  }
  return kAXErrorAttributeUnsupported;
}

}  // namespace lumaret::linuxdesk
