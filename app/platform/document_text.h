#pragma once
// The text runs of a document, read out of an accessibility tree: the rule every backend of
// pages.h follows, written once so that the simulated desktop's tests reach the same walk as the
// real desktops.
//
// A node with text of its own gives that text; where an embedded object (a link, an iframe's
// document, an inline element) stands in it as U+FFFC, that object's runs take its place. A
// node without text, or with empty text (a container, Firefox's frame of an iframe), gives the
// runs of its children in order. A password field gives nothing, nor does anything below it.
// Empty runs are left out. Nodes deeper than `maxDepth` are not read, and the walk ends when
// the source says its time is up, with the runs read so far. An explicit stack, not recursion:
// a page's tree may be as deep as the page makes it.
//
// A Source provides, for its `Node` type (a cheap handle):
//   bool isPasswordField(const Node&);
//   std::optional<std::string> text(const Node&);  // nothing: the node has no text
//   std::vector<Node> embedded(const Node&);       // the objects behind its U+FFFCs, in order
//   std::vector<Node> children(const Node&);
//   bool expired();
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lumaret::platform {

// U+FFFC OBJECT REPLACEMENT CHARACTER, where an embedded object stands in a node's text.
inline constexpr std::string_view kObjectReplacement = "\xEF\xBF\xBC";

template <class Source>
std::vector<std::string> documentTextRuns(Source& source, const typename Source::Node& root, int maxDepth) {
  using Node = typename Source::Node;
  struct Visit {
    Node node;
    int depth;
  };
  std::vector<std::string> runs;
  // What is still to do, last first: a run to give, or a node to visit.
  std::vector<std::variant<std::string, Visit>> todo;
  todo.emplace_back(Visit{root, 0});
  while (!todo.empty()) {
    auto item = std::move(todo.back());
    todo.pop_back();
    if (auto* run = std::get_if<std::string>(&item)) {
      runs.push_back(std::move(*run));
      continue;
    }
    if (source.expired()) break;
    const Visit visit = std::move(std::get<Visit>(item));
    if (visit.depth > maxDepth || source.isPasswordField(visit.node)) continue;
    std::optional<std::string> text = source.text(visit.node);
    if (!text || text->empty()) {
      std::vector<Node> children = source.children(visit.node);
      for (auto child = children.rbegin(); child != children.rend(); ++child)
        todo.emplace_back(Visit{std::move(*child), visit.depth + 1});
      continue;
    }
    if (text->find(kObjectReplacement) == std::string::npos) {
      runs.push_back(std::move(*text));
      continue;
    }
    // Pieces and embedded objects alternate; pushed in reverse, they come out in text order.
    std::vector<Node> embedded = source.embedded(visit.node);
    std::vector<std::variant<std::string, Visit>> parts;
    std::size_t start = 0;
    for (std::size_t k = 0;; ++k) {
      const std::size_t at = text->find(kObjectReplacement, start);
      std::string piece = text->substr(start, at == std::string::npos ? std::string::npos : at - start);
      if (!piece.empty()) parts.emplace_back(std::move(piece));
      if (at == std::string::npos) break;
      if (k < embedded.size()) parts.emplace_back(Visit{std::move(embedded[k]), visit.depth + 1});
      start = at + kObjectReplacement.size();
    }
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) todo.push_back(std::move(*part));
  }
  return runs;
}

}  // namespace lumaret::platform
