#include "platform/linux/atspi_reader.h"

#include <atspi/atspi.h>

#include <algorithm>
#include <string_view>

namespace lumaret::linuxdesk {

namespace {

bool gInitialized = false;
GMainContext* gContext = nullptr;

// Nested frames and documents deeper than this are not read: a hostile page must not be able
// to exhaust the stack.
constexpr int kMaxDepth = 256;

// U+FFFC OBJECT REPLACEMENT CHARACTER, where an embedded object stands in a node's text.
constexpr std::string_view kObjectReplacement = "\xEF\xBF\xBC";

struct ErrorSink {
  GError* error = nullptr;
  ~ErrorSink() { clear(); }
  GError** out() {
    clear();
    return &error;
  }
  bool failed() const { return error != nullptr; }
  void clear() {
    if (error) g_error_free(error);
    error = nullptr;
  }
};

std::string takeString(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

AtspiRef child(AtspiAccessible* obj, int index) {
  ErrorSink e;
  AtspiAccessible* c = atspi_accessible_get_child_at_index(obj, index, e.out());
  return AtspiRef(e.failed() ? (c ? (g_object_unref(c), nullptr) : nullptr) : c);
}

int childCount(AtspiAccessible* obj) {
  ErrorSink e;
  int n = atspi_accessible_get_child_count(obj, e.out());
  return e.failed() || n < 0 ? 0 : n;
}

AtspiRole role(AtspiAccessible* obj) {
  ErrorSink e;
  AtspiRole r = atspi_accessible_get_role(obj, e.out());
  return e.failed() ? ATSPI_ROLE_INVALID : r;
}

bool isShowing(AtspiAccessible* obj) {
  AtspiStateSet* states = atspi_accessible_get_state_set(obj);
  const bool showing = states && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
  if (states) g_object_unref(states);
  return showing;
}

bool embedsDocument(AtspiAccessible* obj) {
  ErrorSink e;
  GArray* relations = atspi_accessible_get_relation_set(obj, e.out());
  if (!relations) return false;
  bool embeds = false;
  for (guint i = 0; i < relations->len; ++i) {
    AtspiRelation* r = g_array_index(relations, AtspiRelation*, i);
    embeds = embeds || (atspi_relation_get_relation_type(r) == ATSPI_RELATION_EMBEDS &&
                        atspi_relation_get_n_targets(r) > 0);
    g_object_unref(r);
  }
  g_array_free(relations, TRUE);
  return embeds;
}

// Every object of one role below `root`, in one Collection request.
std::vector<AtspiRef> objectsWithRole(AtspiAccessible* root, AtspiRole wanted) {
  std::vector<AtspiRef> out;
  GArray* roles = g_array_new(FALSE, FALSE, sizeof(AtspiRole));
  g_array_append_val(roles, wanted);
  AtspiMatchRule* rule =
      atspi_match_rule_new(nullptr, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, roles,
                           ATSPI_Collection_MATCH_ANY, nullptr, ATSPI_Collection_MATCH_ALL, FALSE);
  g_array_unref(roles);
  ErrorSink e;
  GArray* found = atspi_collection_get_matches(ATSPI_COLLECTION(root), rule,
                                               ATSPI_Collection_SORT_ORDER_CANONICAL, 0, TRUE, e.out());
  g_object_unref(rule);
  if (found) {
    for (guint i = 0; i < found->len; ++i) out.emplace_back(g_array_index(found, AtspiAccessible*, i));
    g_array_unref(found);
  }
  return out;
}

class RunCollector {
 public:
  RunCollector(std::chrono::steady_clock::time_point deadline, std::vector<std::string>& out)
      : deadline_(deadline), out_(out) {}

  // Password fields are never read, not even as the bullets the browsers show for them. One
  // Collection request finds them all; libatspi hands out one object per remote object, so they
  // are known again by address during the walk.
  void skipPasswordFieldsBelow(AtspiAccessible* root) {
    passwordFields_ = objectsWithRole(root, ATSPI_ROLE_PASSWORD_TEXT);
  }

  void collect(AtspiAccessible* node, int depth) {
    if (!node || depth > kMaxDepth || expired()) return;
    for (const AtspiRef& field : passwordFields_)
      if (field.get() == node) return;
    ErrorSink e;
    // Calling the Text method straight away costs one round trip, where asking for the
    // interface first would cost two; a node without text answers with an error.
    gchar* raw = atspi_text_get_text(ATSPI_TEXT(node), 0, -1, e.out());
    if (e.failed()) {
      g_free(raw);
      collectChildren(node, depth);
      return;
    }
    std::string text = takeString(raw);
    if (text.empty()) {
      // Some containers (Firefox's frame of an iframe) answer with empty text and keep their
      // content in their children.
      collectChildren(node, depth);
      return;
    }
    if (text.find(kObjectReplacement) == std::string::npos) {
      emit(text);
      return;
    }
    std::vector<AtspiRef> embedded = embeddedObjects(node);
    size_t start = 0, k = 0;
    for (;;) {
      size_t at = text.find(kObjectReplacement, start);
      emit(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
      if (at == std::string::npos) break;
      if (k < embedded.size()) collect(embedded[k].get(), depth + 1);
      ++k;
      start = at + kObjectReplacement.size();
    }
  }

 private:
  bool expired() const { return std::chrono::steady_clock::now() >= deadline_; }

  void emit(const std::string& run) {
    if (!run.empty()) out_.push_back(run);
  }

  void collectChildren(AtspiAccessible* node, int depth) {
    int n = childCount(node);
    for (int i = 0; i < n && !expired(); ++i) collect(child(node, i).get(), depth + 1);
  }

  // The objects behind the node's U+FFFC characters, in text order. The hypertext links name
  // them exactly; without that interface, every child but a plain text leaf is embedded.
  std::vector<AtspiRef> embeddedObjects(AtspiAccessible* node) {
    std::vector<AtspiRef> out;
    ErrorSink e;
    int links = atspi_hypertext_get_n_links(ATSPI_HYPERTEXT(node), e.out());
    if (!e.failed() && links > 0) {
      for (int i = 0; i < links && !expired(); ++i) {
        AtspiHyperlink* link = atspi_hypertext_get_link(ATSPI_HYPERTEXT(node), i, e.out());
        AtspiAccessible* obj = nullptr;
        if (!e.failed() && link) obj = atspi_hyperlink_get_object(link, 0, e.out());
        if (link) g_object_unref(link);
        if (e.failed() && obj) {
          g_object_unref(obj);
          obj = nullptr;
        }
        out.emplace_back(obj);
      }
      return out;
    }
    int n = childCount(node);
    for (int i = 0; i < n && !expired(); ++i) {
      AtspiRef c = child(node, i);
      if (c && role(c.get()) != ATSPI_ROLE_STATIC) out.push_back(std::move(c));
    }
    return out;
  }

  std::chrono::steady_clock::time_point deadline_;
  std::vector<std::string>& out_;
  std::vector<AtspiRef> passwordFields_;
};

}  // namespace

bool isPrivateWindowName(std::string_view name) {
  auto endsWith = [&](std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
  };
  return endsWith(" (Incognito)") || endsWith("Mozilla Firefox Private Browsing");
}

AtspiRef::AtspiRef(const AtspiRef& other) : obj_(other.obj_) {
  if (obj_) g_object_ref(obj_);
}

AtspiRef& AtspiRef::operator=(const AtspiRef& other) {
  if (this != &other) {
    if (other.obj_) g_object_ref(other.obj_);
    if (obj_) g_object_unref(obj_);
    obj_ = other.obj_;
  }
  return *this;
}

AtspiRef& AtspiRef::operator=(AtspiRef&& other) noexcept {
  if (this != &other) {
    if (obj_) g_object_unref(obj_);
    obj_ = other.obj_;
    other.obj_ = nullptr;
  }
  return *this;
}

AtspiRef::~AtspiRef() {
  if (obj_) g_object_unref(obj_);
}

bool AtspiReader::initialize(std::chrono::milliseconds callTimeout, std::string* error) {
  if (gInitialized) return true;
  int rc = atspi_init();
  if (rc != 0 && rc != 1) {  // 1: already initialised by someone else in this process
    if (error) *error = "cannot connect to the accessibility bus";
    return false;
  }
  // Each call waits at most this long for an application; startup time likewise.
  int ms = static_cast<int>(callTimeout.count());
  atspi_set_timeout(ms, ms);
  gContext = g_main_context_new();
  atspi_set_main_context(gContext);
  gInitialized = true;
  return true;
}

bool AtspiReader::initialized() { return gInitialized; }

std::recursive_mutex& AtspiReader::mutex() {
  static std::recursive_mutex m;
  return m;
}

void AtspiReader::drainEvents() {
  if (!gContext) return;
  for (int i = 0; i < 10000 && g_main_context_iteration(gContext, FALSE); ++i) {
  }
}

std::vector<AtspiApplication> AtspiReader::applications() {
  std::vector<AtspiApplication> out;
  if (!gInitialized) return out;
  AtspiRef desktop(atspi_get_desktop(0));
  if (!desktop) return out;
  int n = childCount(desktop.get());
  for (int i = 0; i < n; ++i) {
    AtspiRef app = child(desktop.get(), i);
    if (!app) continue;
    ErrorSink e;
    guint pid = atspi_accessible_get_process_id(app.get(), e.out());
    if (e.failed()) continue;
    std::string appName = name(app);
    out.push_back(AtspiApplication{std::move(app), static_cast<int32_t>(pid), std::move(appName)});
  }
  return out;
}

std::optional<AtspiApplication> AtspiReader::applicationForPid(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  for (AtspiApplication& a : applications()) {
    if (a.pid == pid) return std::move(a);
  }
  return std::nullopt;
}

void AtspiReader::touch(const AtspiRef& app) {
  if (!app) return;
  ErrorSink e;
  GHashTable* attrs = atspi_accessible_get_attributes(app.get(), e.out());
  if (attrs) g_hash_table_unref(attrs);
}

std::vector<AtspiRef> AtspiReader::frames(const AtspiRef& app) {
  std::vector<AtspiRef> out;
  if (!app) return out;
  int n = childCount(app.get());
  for (int i = 0; i < n; ++i) {
    AtspiRef c = child(app.get(), i);
    if (c && role(c.get()) == ATSPI_ROLE_FRAME) out.push_back(std::move(c));
  }
  return out;
}

std::optional<X11Rect> AtspiReader::screenExtents(const AtspiRef& obj) {
  if (!obj) return std::nullopt;
  ErrorSink e;
  AtspiRect* r = atspi_component_get_extents(ATSPI_COMPONENT(obj.get()), ATSPI_COORD_TYPE_SCREEN, e.out());
  if (e.failed() || !r) {
    g_free(r);
    return std::nullopt;
  }
  X11Rect out{r->x, r->y, r->width, r->height};
  g_free(r);
  return out;
}

std::string AtspiReader::name(const AtspiRef& obj) {
  if (!obj) return {};
  ErrorSink e;
  gchar* s = atspi_accessible_get_name(obj.get(), e.out());
  return e.failed() ? (g_free(s), std::string()) : takeString(s);
}

std::optional<AtspiRef> AtspiReader::activeDocument(const AtspiRef& frame) {
  if (!frame) return std::nullopt;
  AtspiStateSet* states = atspi_state_set_new(nullptr);
  atspi_state_set_add(states, ATSPI_STATE_SHOWING);
  GArray* roles = g_array_new(FALSE, FALSE, sizeof(AtspiRole));
  AtspiRole docRole = ATSPI_ROLE_DOCUMENT_WEB;
  g_array_append_val(roles, docRole);
  AtspiMatchRule* rule =
      atspi_match_rule_new(states, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, roles,
                           ATSPI_Collection_MATCH_ANY, nullptr, ATSPI_Collection_MATCH_ALL, FALSE);
  g_object_unref(states);
  g_array_unref(roles);
  ErrorSink e;
  GArray* found = atspi_collection_get_matches(ATSPI_COLLECTION(frame.get()), rule,
                                               ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, e.out());
  g_object_unref(rule);
  std::optional<AtspiRef> doc;
  if (found) {
    for (guint i = 0; i < found->len; ++i) {
      AtspiRef r(g_array_index(found, AtspiAccessible*, i));
      if (!doc && r) doc = std::move(r);
    }
    g_array_unref(found);
  }
  return doc;
}

bool AtspiReader::hasOpenDropDown(const AtspiRef& frame) {
  if (!frame) return false;
  AtspiStateSet* states = atspi_state_set_new(nullptr);
  atspi_state_set_add(states, ATSPI_STATE_FOCUSED);
  atspi_state_set_add(states, ATSPI_STATE_EXPANDED);
  GArray* roles = g_array_new(FALSE, FALSE, sizeof(AtspiRole));
  for (AtspiRole r : {ATSPI_ROLE_COMBO_BOX, ATSPI_ROLE_ENTRY, ATSPI_ROLE_AUTOCOMPLETE})
    g_array_append_val(roles, r);
  AtspiMatchRule* rule =
      atspi_match_rule_new(states, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, roles,
                           ATSPI_Collection_MATCH_ANY, nullptr, ATSPI_Collection_MATCH_ALL, FALSE);
  g_object_unref(states);
  g_array_unref(roles);
  ErrorSink e;
  GArray* found = atspi_collection_get_matches(ATSPI_COLLECTION(frame.get()), rule,
                                               ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, e.out());
  g_object_unref(rule);
  bool open = false;
  if (found) {
    for (guint i = 0; i < found->len; ++i) {
      AtspiRef r(g_array_index(found, AtspiAccessible*, i));
      open = open || bool(r);
    }
    g_array_unref(found);
  }
  return open;
}

AtspiReader::FramePopup AtspiReader::popupInFrame(const AtspiRef& frame) {
  FramePopup out;
  if (!frame) return out;
  // The root view comes first; what lies over it follows. A handful at most.
  constexpr int kMaxChildren = 16;
  const int n = std::min(childCount(frame.get()), kMaxChildren);
  for (int i = 0; i < n; ++i) {
    AtspiRef c = child(frame.get(), i);
    if (!c) continue;
    const AtspiRole r = role(c.get());
    if (r == ATSPI_ROLE_FRAME) {
      if (embedsDocument(c.get())) return {FramePopup::Kind::suggestions, {}};
    } else if ((r == ATSPI_ROLE_ALERT || r == ATSPI_ROLE_DIALOG) && isShowing(c.get()) &&
               out.kind == FramePopup::Kind::none) {
      const std::optional<X11Rect> extents = screenExtents(c);
      if (extents && extents->width > 0 && extents->height > 0) out = {FramePopup::Kind::prompt, name(c)};
    }
  }
  return out;
}

AtspiDocumentInfo AtspiReader::documentInfo(const AtspiRef& doc) {
  AtspiDocumentInfo info;
  if (!doc) return info;
  info.name = name(doc);
  ErrorSink e;
  gchar* d = atspi_accessible_get_description(doc.get(), e.out());
  info.description = e.failed() ? (g_free(d), std::string()) : takeString(d);
  GHashTable* attrs = atspi_document_get_document_attributes(ATSPI_DOCUMENT(doc.get()), e.out());
  if (attrs) {
    for (const char* key : {"DocURL", "URI"}) {
      auto* v = static_cast<const char*>(g_hash_table_lookup(attrs, key));
      if (v && *v) {
        info.url = v;
        break;
      }
    }
    g_hash_table_unref(attrs);
  }
  return info;
}

std::vector<std::string> AtspiReader::textRuns(const AtspiRef& root,
                                               std::chrono::steady_clock::time_point deadline) {
  std::vector<std::string> out;
  if (!root) return out;
  RunCollector collector(deadline, out);
  collector.skipPasswordFieldsBelow(root.get());
  collector.collect(root.get(), 0);
  return out;
}

}  // namespace lumaret::linuxdesk
