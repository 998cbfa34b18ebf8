#pragma once
// Lumaret's status item as GNOME Shell shows it: GNOME has no system tray, so Lumaret's Shell
// extension draws the item in the top bar and asks the application, on the session bus, what it
// shows (GetLayout) and what a click does (Activate); Changed tells it to ask again.
//
//   name app.lumaret.Lumaret, object /app/lumaret/Lumaret/StatusItem,
//   interface app.lumaret.Lumaret.StatusItem1
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lumaret::qtshell {

// One entry of the item's menu: an empty title is a separator.
struct ShellMenuEntry {
  std::string title;
  bool enabled = true;
  std::function<void()> activate;  // runs on the main thread
};

struct ShellStatus {
  std::string state;    // "capturing", "paused", "attention"
  std::string tooltip;  // one line under the item
  std::string label;    // shown beside the item's icon ("Paused until 14:30"); mostly empty
  std::vector<ShellMenuEntry> entries;
};

class ShellStatusItem {
 public:
  // Takes the name on the session bus; `ok()` is false when the bus or the name is not there.
  ShellStatusItem();
  ~ShellStatusItem();
  ShellStatusItem(const ShellStatusItem&) = delete;
  ShellStatusItem& operator=(const ShellStatusItem&) = delete;
  bool ok() const;

  // Replaces what the item shows and tells the shell (main thread).
  void show(ShellStatus status);

  struct Object;

 private:
  std::unique_ptr<Object> object_;
};

}  // namespace lumaret::qtshell
