#include "sim_accessibility.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

namespace lumaret::platform::sim {

// ---- SimAXElement ----------------------------------------------------------------------

SimAXElement& SimAXElement::set(std::string_view name, std::string_view text) {
  std::lock_guard lock(owner_->mutex_);
  owner_->attribute(index_, name) = {owner_->internName(name), kAXErrorSuccess, std::string(text)};
  return *this;
}

SimAXElement& SimAXElement::set(std::string_view name, const AXURLValue& url) {
  std::lock_guard lock(owner_->mutex_);
  owner_->attribute(index_, name) = {owner_->internName(name), kAXErrorSuccess, url};
  return *this;
}

SimAXElement& SimAXElement::set(std::string_view name, const CGRect& rect) {
  std::lock_guard lock(owner_->mutex_);
  return set(name, makeAXRectValue(rect));
}

SimAXElement& SimAXElement::set(std::string_view name, const AXValue& value) {
  std::lock_guard lock(owner_->mutex_);
  owner_->attribute(index_, name) = {owner_->internName(name), kAXErrorSuccess, value};
  return *this;
}

SimAXElement& SimAXElement::set(std::string_view name, double number) {
  std::lock_guard lock(owner_->mutex_);
  owner_->attribute(index_, name) = {owner_->internName(name), kAXErrorSuccess, number};
  return *this;
}

SimAXElement& SimAXElement::set(std::string_view name, bool flag) {
  std::lock_guard lock(owner_->mutex_);
  owner_->attribute(index_, name) = {owner_->internName(name), kAXErrorSuccess, flag};
  return *this;
}

SimAXElement& SimAXElement::set(std::string_view name, const SimAXElement& element) {
  std::lock_guard lock(owner_->mutex_);
  owner_->attribute(index_, name) = {owner_->internName(name), kAXErrorSuccess,
                                     SimAccessibility::ElementRef{element.index_}};
  return *this;
}

SimAXElement& SimAXElement::set(std::string_view name, const std::vector<SimAXElement>& elements) {
  std::lock_guard lock(owner_->mutex_);
  SimAccessibility::ElementList list;
  list.indices.reserve(elements.size());
  for (const auto& e : elements) list.indices.push_back(e.index_);
  owner_->attribute(index_, name) = {owner_->internName(name), kAXErrorSuccess, std::move(list)};
  return *this;
}

SimAXElement& SimAXElement::fail(std::string_view name, AXError error) {
  std::lock_guard lock(owner_->mutex_);
  owner_->attribute(index_, name) = {owner_->internName(name), error, SimAccessibility::NoValue{}};
  return *this;
}

SimAXElement& SimAXElement::setNoValue(std::string_view name) {
  std::lock_guard lock(owner_->mutex_);
  owner_->attribute(index_, name) = {owner_->internName(name), kAXErrorSuccess, SimAccessibility::NoValue{}};
  return *this;
}

SimAXElement& SimAXElement::addChild(const SimAXElement& child) {
  std::lock_guard lock(owner_->mutex_);
  auto& attr = owner_->attribute(index_, kAXChildrenAttribute);
  auto* list = std::get_if<SimAccessibility::ElementList>(&attr.value);
  if (list == nullptr || attr.error != kAXErrorSuccess) {
    attr = {owner_->internName(kAXChildrenAttribute), kAXErrorSuccess, SimAccessibility::ElementList{}};
    list = std::get_if<SimAccessibility::ElementList>(&attr.value);
  }
  list->indices.push_back(child.index_);
  return *this;
}

SimAXElement SimAXElement::child() {
  std::lock_guard lock(owner_->mutex_);
  SimAXElement c = owner_->newElement();
  addChild(c);
  return c;
}

SimAXElement SimAXElement::staticText(std::string_view value) {
  std::lock_guard lock(owner_->mutex_);
  return child().role(kAXStaticTextRole).set(kAXValueAttribute, value);
}

AXUIElement SimAXElement::handle() const {
  if (owner_ == nullptr) return AXUIElement();
  std::lock_guard lock(owner_->mutex_);
  return owner_->handleOf(index_);
}

// ---- SimAccessibility ------------------------------------------------------------------

SimAccessibility::SimAccessibility() : arena_(std::make_shared<Arena>()) {}

SimAccessibility::~SimAccessibility() { arena_->alive = false; }

uint16_t SimAccessibility::internName(std::string_view name) {
  auto it = nameIds_.find(name);
  if (it != nameIds_.end()) return it->second;
  if (names_.size() >= 0xffff) throw std::length_error("too many simulated attribute names");
  const auto id = static_cast<uint16_t>(names_.size());
  names_.emplace_back(name);
  readCounts_.push_back(0);
  nameIds_.emplace(std::string(name), id);
  return id;
}

SimAccessibility::Attribute& SimAccessibility::attribute(uint32_t index, std::string_view name) {
  const uint16_t id = internName(name);
  auto& attrs = arena_->nodes.at(index).attributes;
  if (attrs.empty()) attrs.reserve(2);
  for (auto& a : attrs) {
    if (a.name == id) return a;
  }
  attrs.push_back({id, kAXErrorSuccess, NoValue{}});
  return attrs.back();
}

uint32_t SimAccessibility::addNode() {
  if (arena_->nodes.size() >= 0xffffffffu) throw std::length_error("simulated tree too large");
  arena_->nodes.emplace_back();
  return static_cast<uint32_t>(arena_->nodes.size() - 1);
}

AXUIElement SimAccessibility::handleOf(uint32_t index) const { return AXUIElement(arena_, index); }

SimAXElement SimAccessibility::newElement() {
  std::lock_guard lock(mutex_);
  return SimAXElement(this, addNode());
}

SimAXElement SimAccessibility::application(int32_t pid) {
  std::lock_guard lock(mutex_);
  auto it = applications_.find(pid);
  if (it != applications_.end()) return SimAXElement(this, it->second);
  SimAXElement app = newElement();
  app.role(kAXApplicationRole);
  app.set(kAXWindowsAttribute, std::vector<SimAXElement>{});
  applications_.emplace(pid, app.index());
  return app;
}

SimAXElement SimAccessibility::addWindow(int32_t pid, const CGRect& frame) {
  std::lock_guard lock(mutex_);
  SimAXElement app = application(pid);
  SimAXElement window = newElement();
  window.role(kAXWindowRole).frame(frame);
  auto& attr = attribute(app.index(), kAXWindowsAttribute);
  if (auto* list = std::get_if<ElementList>(&attr.value); list != nullptr && attr.error == kAXErrorSuccess) {
    list->indices.push_back(window.index());
  } else {
    attr = {internName(kAXWindowsAttribute), kAXErrorSuccess, ElementList{{window.index()}}};
  }
  return window;
}

void SimAccessibility::removeApplication(int32_t pid) {
  std::lock_guard lock(mutex_);
  applications_.erase(pid);
}

bool SimAccessibility::isProcessTrustedWithOptions(bool prompt) {
  std::lock_guard lock(mutex_);
  if (prompt && !trusted_) ++trustPrompts_;
  return trusted_;
}

AXUIElement SimAccessibility::createApplication(int32_t pid) {
  std::lock_guard lock(mutex_);
  auto it = applications_.find(pid);
  if (it != applications_.end()) return handleOf(it->second);
  // A handle that names the process but no element, like the platform's handle for a
  // process that exposes nothing.
  return AXUIElement(arena_, kMissingApplicationBit | static_cast<uint32_t>(pid));
}

SimAccessibility::Node* SimAccessibility::nodeOf(const AXUIElement& element) {
  if (element.owner() != arena_ || !arena_->alive) return nullptr;
  if (element.id() >= arena_->nodes.size()) return nullptr;
  return &arena_->nodes[element.id()];
}

AXError SimAccessibility::copyAttributeNames(const AXUIElement& element, std::vector<std::string>& names) {
  std::lock_guard lock(mutex_);
  names.clear();
  Node* node = nodeOf(element);
  if (node == nullptr) return element.owner() == arena_ ? kAXErrorCannotComplete : kAXErrorInvalidUIElement;
  names.reserve(node->attributes.size());
  for (const auto& a : node->attributes) names.push_back(names_[a.name]);
  return kAXErrorSuccess;
}

AXError SimAccessibility::copyAttributeValue(const AXUIElement& element, std::string_view attribute,
                                             AXAttributeValue& value) {
  value = std::monostate{};
  std::lock_guard lock(mutex_);
  ++totalReads_;
  const auto id = nameIds_.find(attribute);
  if (id == nameIds_.end()) {
    ++unknownReadCounts_[std::string(attribute)];
  } else {
    ++readCounts_[id->second];
  }
  Node* node = nodeOf(element);
  if (node == nullptr) return element.owner() == arena_ ? kAXErrorCannotComplete : kAXErrorInvalidUIElement;
  if (id == nameIds_.end()) return kAXErrorAttributeUnsupported;
  for (const auto& a : node->attributes) {
    if (a.name != id->second) continue;
    if (a.error != kAXErrorSuccess) return a.error;
    struct Convert {
      SimAccessibility* self;
      AXAttributeValue operator()(const NoValue&) const { return std::monostate{}; }
      AXAttributeValue operator()(const std::string& s) const { return s; }
      AXAttributeValue operator()(const AXURLValue& u) const { return u; }
      AXAttributeValue operator()(const AXValue& v) const { return v; }
      AXAttributeValue operator()(double d) const { return d; }
      AXAttributeValue operator()(bool b) const { return b; }
      AXAttributeValue operator()(const ElementRef& r) const { return self->handleOf(r.index); }
      AXAttributeValue operator()(const ElementList& l) const {
        std::vector<AXUIElement> out;
        out.reserve(l.indices.size());
        for (uint32_t i : l.indices) out.push_back(self->handleOf(i));
        return out;
      }
    };
    value = std::visit(Convert{this}, a.value);
    return kAXErrorSuccess;
  }
  return kAXErrorAttributeUnsupported;
}

uint64_t SimAccessibility::readCount(std::string_view attribute) const {
  std::lock_guard lock(mutex_);
  if (auto id = nameIds_.find(attribute); id != nameIds_.end()) return readCounts_[id->second];
  auto it = unknownReadCounts_.find(attribute);
  return it == unknownReadCounts_.end() ? 0 : it->second;
}

void SimAccessibility::resetReadCounts() {
  std::lock_guard lock(mutex_);
  std::fill(readCounts_.begin(), readCounts_.end(), 0);
  unknownReadCounts_.clear();
  totalReads_ = 0;
}

// Scene form of an element: a JSON object whose keys are attribute names, in order.
//   "text"                          text
//   {"url": "https://..."}          URL
//   [x, y, width, height]           rectangle (kAXValueTypeCGRect)
//   number, true/false              number, boolean
//   {"error": -25205}               the read fails with this code
//   {"noValue": true}               the read succeeds without a value
//   [element, ...]                  list of elements; an element is an object as here,
//                                   or a plain string as shorthand for a static-text
//                                   element with that value
// Nested elements are built with an explicit stack, so depth costs no native stack.
SimAXElement SimAccessibility::elementFromJson(const nlohmann::json& description) {
  std::lock_guard lock(mutex_);
  if (!description.is_object()) throw std::runtime_error("accessibility element must be an object");
  SimAXElement root = newElement();
  fillFromJson(root, description);
  return root;
}

void SimAccessibility::fillFromJson(SimAXElement target, const nlohmann::json& description) {
  std::lock_guard lock(mutex_);
  if (!description.is_object()) throw std::runtime_error("accessibility element must be an object");
  std::vector<std::pair<const nlohmann::json*, uint32_t>> pending{{&description, target.index()}};
  while (!pending.empty()) {
    auto [json, index] = pending.back();
    pending.pop_back();
    SimAXElement element(this, index);
    for (auto it = json->begin(); it != json->end(); ++it) {
      const std::string& name = it.key();
      const nlohmann::json& v = it.value();
      if (v.is_string()) {
        element.set(name, v.get_ref<const std::string&>());
      } else if (v.is_boolean()) {
        element.set(name, v.get<bool>());
      } else if (v.is_number()) {
        element.set(name, v.get<double>());
      } else if (v.is_object()) {
        if (v.contains("url") && v["url"].is_string()) {
          element.set(name, AXURLValue{v["url"].get<std::string>()});
        } else if (v.contains("error") && v["error"].is_number_integer()) {
          element.fail(name, v["error"].get<AXError>());
        } else if (v.contains("noValue")) {
          element.setNoValue(name);
        } else {
          throw std::runtime_error("accessibility attribute " + name + ": unknown value object");
        }
      } else if (v.is_array()) {
        const bool isRect =
            v.size() == 4 && std::all_of(v.begin(), v.end(), [](const auto& n) { return n.is_number(); });
        if (isRect) {
          element.set(name, CGRectMake(v[0].get<double>(), v[1].get<double>(), v[2].get<double>(),
                                       v[3].get<double>()));
          continue;
        }
        std::vector<SimAXElement> items;
        items.reserve(v.size());
        for (const auto& item : v) {
          if (item.is_string()) {
            SimAXElement text = newElement();
            text.role(kAXStaticTextRole).set(kAXValueAttribute, item.get_ref<const std::string&>());
            items.push_back(text);
          } else if (item.is_object()) {
            SimAXElement child = newElement();
            pending.emplace_back(&item, child.index());
            items.push_back(child);
          } else {
            throw std::runtime_error("accessibility attribute " + name + ": list items must be elements");
          }
        }
        element.set(name, items);
      } else {
        throw std::runtime_error("accessibility attribute " + name + ": unsupported value");
      }
    }
  }
}

}  // namespace lumaret::platform::sim
