#pragma once
// Simulated accessibility: applications by process number, each with a tree of
// elements that tests and scene files build. Elements live in one arena and refer to
// each other by index, so trees of any depth are built, read and destroyed without
// recursion; an element may be listed as a child many times, which makes huge trees
// cheap to build. Every read is counted, so tests can see what the logic asked for.
// Thread-safe.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "../accessibility.h"

namespace lumaret::platform::sim {

class SimAccessibility;

// A builder and reference for one simulated element. Cheap to copy; valid as long as
// its SimAccessibility.
class SimAXElement {
 public:
  SimAXElement() = default;
  SimAXElement(SimAccessibility* owner, uint32_t index) : owner_(owner), index_(index) {}

  // Sets an attribute, replacing an earlier value of that name but keeping its place in
  // the element's attribute list. Text is UTF-8.
  SimAXElement& set(std::string_view name, std::string_view text);
  SimAXElement& set(std::string_view name, const char* text) { return set(name, std::string_view(text)); }
  SimAXElement& set(std::string_view name, const AXURLValue& url);
  SimAXElement& set(std::string_view name, const CGRect& rect);  // a kAXValueTypeCGRect value
  SimAXElement& set(std::string_view name, const AXValue& value);
  SimAXElement& set(std::string_view name, double number);
  SimAXElement& set(std::string_view name, bool flag);
  SimAXElement& set(std::string_view name, const SimAXElement& element);
  SimAXElement& set(std::string_view name, const std::vector<SimAXElement>& elements);
  // The attribute is listed, but reading it fails with `error`.
  SimAXElement& fail(std::string_view name, AXError error);
  // The attribute is listed and its read succeeds without a value.
  SimAXElement& setNoValue(std::string_view name);

  // Shorthands for the attributes the capture engine reads.
  SimAXElement& role(std::string_view role) { return set(kAXRoleAttribute, role); }
  SimAXElement& frame(const CGRect& rect) { return set(kAXFrameAttribute, rect); }
  SimAXElement& url(std::string_view absoluteString) {
    return set(kAXURLAttribute, AXURLValue{std::string(absoluteString)});
  }

  // Appends `child` to this element's "AXChildren" list (created when missing).
  SimAXElement& addChild(const SimAXElement& child);
  // Creates a new element and appends it as the last child.
  SimAXElement child();
  SimAXElement staticText(std::string_view value);  // child with "AXStaticText" + "AXValue"

  AXUIElement handle() const;
  uint32_t index() const { return index_; }
  bool valid() const { return owner_ != nullptr; }

 private:
  SimAccessibility* owner_ = nullptr;
  uint32_t index_ = 0;
};

class SimAccessibility final : public Accessibility {
 public:
  SimAccessibility();
  ~SimAccessibility() override;

  // Building. Application elements are created on demand and answer "AXRole" with
  // "AXApplication"; their windows go under "AXWindows".
  SimAXElement application(int32_t pid);
  SimAXElement newElement();
  // A window element with role "AXWindow" and the given frame, added to the
  // application's "AXWindows" list.
  SimAXElement addWindow(int32_t pid, const CGRect& frame);
  // Removes the application element of `pid`: its handle then answers
  // kAXErrorCannotComplete, as for a process without accessibility.
  void removeApplication(int32_t pid);

  // Builds elements from a scene description (see sim_accessibility.cpp for the form)
  // and returns the root. Throws std::runtime_error for a malformed description.
  SimAXElement elementFromJson(const nlohmann::json& description);
  // Sets the attributes of an existing element (an application's, say) the same way.
  void fillFromJson(SimAXElement element, const nlohmann::json& description);

  void setTrusted(bool trusted) { trusted_ = trusted; }
  int trustPrompts() const { return trustPrompts_; }

  // Reads seen so far, by attribute name; and all reads together.
  uint64_t readCount(std::string_view attribute) const;
  uint64_t totalReads() const { return totalReads_; }
  void resetReadCounts();

  // Accessibility.
  bool isProcessTrusted() override { return trusted_; }
  bool isProcessTrustedWithOptions(bool prompt) override;
  AXUIElement createApplication(int32_t pid) override;
  AXError copyAttributeNames(const AXUIElement& element, std::vector<std::string>& names) override;
  AXError copyAttributeValue(const AXUIElement& element, std::string_view attribute,
                             AXAttributeValue& value) override;

 private:
  friend class SimAXElement;

  struct ElementList {
    std::vector<uint32_t> indices;
  };
  struct ElementRef {
    uint32_t index;
  };
  struct NoValue {};
  // What an attribute holds. Elements are kept as arena indices, not handles, so the
  // arena holds no references to itself.
  using Stored =
      std::variant<NoValue, std::string, AXURLValue, AXValue, double, bool, ElementRef, ElementList>;
  struct Attribute {
    uint16_t name;
    AXError error;
    Stored value;
  };
  struct Node {
    std::vector<Attribute> attributes;
  };
  // Handles own a share of this, so a handle that outlives its SimAccessibility reads
  // as an invalid element instead of touching freed memory.
  struct Arena {
    std::vector<Node> nodes;
    bool alive = true;
  };

  uint16_t internName(std::string_view name);
  Attribute& attribute(uint32_t index, std::string_view name);
  Node* nodeOf(const AXUIElement& element);
  uint32_t addNode();
  AXUIElement handleOf(uint32_t index) const;

  // Trees may be changed by a test while the capture task reads them.
  mutable std::recursive_mutex mutex_;
  std::shared_ptr<Arena> arena_;
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::string> names_;
  std::unordered_map<std::string, uint16_t, NameHash, std::equal_to<>> nameIds_;
  std::map<int32_t, uint32_t> applications_;
  // Handles of processes that have no application element: reads fail.
  static constexpr uint64_t kMissingApplicationBit = uint64_t{1} << 63;
  std::vector<uint64_t> readCounts_;  // by name id
  std::unordered_map<std::string, uint64_t, NameHash, std::equal_to<>> unknownReadCounts_;
  uint64_t totalReads_ = 0;
  bool trusted_ = true;
  int trustPrompts_ = 0;
};

}  // namespace lumaret::platform::sim
