// What the accessibility bus shows of one process, as a screen reader meets it. For the tray
// test, which compares it with the menu on screen.
//
//   atspi_tree PID
//     A line per object of the process's tree, indented by its depth: its role, its name in
//     quotes and the states a person meets (showing, enabled, focused, selected, checkable,
//     checked). Exits 1 when no application of that process is on the bus.
//   atspi_tree focus PID COUNT
//     Waits for COUNT objects of the process to take the focus (a popup menu is in no tree: a
//     screen reader hears of its items as they take the focus) and prints each as a line
//     "focus", then a line "in" for the object holding it and a line "item" for each of that
//     object's children, in the form above; "ready" once it listens. Exits 1 after a minute
//     without them.
#include <atspi/atspi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// A hostile or looping tree must not run the tool out of stack.
constexpr int MAX_DEPTH = 32;

std::string take(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

std::string describe(AtspiAccessible* object) {
  GError* error = nullptr;
  const std::string role = take(atspi_accessible_get_role_name(object, &error));
  g_clear_error(&error);
  const std::string name = take(atspi_accessible_get_name(object, &error));
  g_clear_error(&error);
  std::string states;
  if (AtspiStateSet* set = atspi_accessible_get_state_set(object)) {
    const struct {
      AtspiStateType state;
      const char* word;
    } shown[] = {{ATSPI_STATE_SHOWING, "showing"},     {ATSPI_STATE_ENABLED, "enabled"},
                 {ATSPI_STATE_FOCUSED, "focused"},     {ATSPI_STATE_SELECTED, "selected"},
                 {ATSPI_STATE_CHECKABLE, "checkable"}, {ATSPI_STATE_CHECKED, "checked"}};
    for (const auto& s : shown)
      if (atspi_state_set_contains(set, s.state)) states += (states.empty() ? "" : ",") + std::string(s.word);
    g_object_unref(set);
  }
  return role + " \"" + name + "\" [" + states + "]";
}

void print(AtspiAccessible* object, int depth) {
  if (depth > MAX_DEPTH) return;
  std::printf("%*s%s\n", depth * 2, "", describe(object).c_str());
  GError* error = nullptr;
  const int children = atspi_accessible_get_child_count(object, &error);
  g_clear_error(&error);
  for (int i = 0; i < children; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, &error);
    g_clear_error(&error);
    if (!child) continue;
    print(child, depth + 1);
    g_object_unref(child);
  }
}

struct FocusWatch {
  long pid = 0;
  int left = 0;
  bool timed_out = false;
};

void on_focus(AtspiEvent* event, void* data) {
  auto* watch = static_cast<FocusWatch*>(data);
  GError* error = nullptr;
  const bool ours = event->source && atspi_accessible_get_process_id(event->source, &error) == watch->pid;
  g_clear_error(&error);
  // A state change reports losing the focus too (detail1 0).
  const bool gained = std::string(event->type).rfind("focus:", 0) == 0 || event->detail1 == 1;
  if (ours && gained && watch->left > 0) {
    std::printf("focus %s\n", describe(event->source).c_str());
    if (AtspiAccessible* parent = atspi_accessible_get_parent(event->source, &error)) {
      std::printf("in %s\n", describe(parent).c_str());
      const int children = atspi_accessible_get_child_count(parent, &error);
      g_clear_error(&error);
      for (int i = 0; i < children; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(parent, i, &error);
        g_clear_error(&error);
        if (!child) continue;
        std::printf("item %s\n", describe(child).c_str());
        g_object_unref(child);
      }
      g_object_unref(parent);
    }
    g_clear_error(&error);
    std::fflush(stdout);
    if (--watch->left == 0) atspi_event_quit();
  }
  g_boxed_free(ATSPI_TYPE_EVENT, event);
}

int watch_focus(long pid, int count) {
  FocusWatch watch{pid, count};
  AtspiEventListener* listener = atspi_event_listener_new(on_focus, &watch, nullptr);
  GError* error = nullptr;
  // Qt's bridge tells both: the state change, and the older focus event.
  if (!atspi_event_listener_register(listener, "object:state-changed:focused", &error)) {
    std::fprintf(stderr, "cannot listen: %s\n", error ? error->message : "?");
    return 1;
  }
  g_timeout_add_seconds(
      60,
      [](void* data) -> gboolean {
        static_cast<FocusWatch*>(data)->timed_out = true;
        atspi_event_quit();
        return G_SOURCE_REMOVE;
      },
      &watch);
  std::printf("ready\n");
  std::fflush(stdout);
  atspi_event_main();
  g_object_unref(listener);
  return watch.timed_out ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool focus = argc == 4 && std::string(argv[1]) == "focus";
  if (argc != 2 && !focus) {
    std::fprintf(stderr, "usage: atspi_tree PID | atspi_tree focus PID COUNT\n");
    return 2;
  }
  const long pid = std::strtol(argv[focus ? 2 : 1], nullptr, 10);
  if (atspi_init() > 1) {
    std::fprintf(stderr, "no accessibility bus\n");
    return 1;
  }
  atspi_set_timeout(2000, 2000);
  if (focus) return watch_focus(pid, std::atoi(argv[3]));
  AtspiAccessible* desktop = atspi_get_desktop(0);
  GError* error = nullptr;
  const int apps = atspi_accessible_get_child_count(desktop, &error);
  g_clear_error(&error);
  bool found = false;
  for (int i = 0; i < apps; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
    g_clear_error(&error);
    if (!app) continue;
    if (atspi_accessible_get_process_id(app, &error) == pid) {
      found = true;
      print(app, 0);
    }
    g_clear_error(&error);
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return found ? 0 : 1;
}
