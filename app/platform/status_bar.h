#pragma once
// AppKit's status bar: a status item whose menu holds one custom view, the control view.
// The view is declarative: the platform asks it for its current layout and renders that,
// and renders again when the view says it changed.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"

namespace lumaret::platform {

inline constexpr double NSVariableStatusItemLength = -1;
// NSCellImagePosition.imageLeading
inline constexpr int NSImageLeading = 7;

struct ViewButton {
  std::string title;
  std::function<void()> press;  // runs on the main thread
};

// What a declarative view shows: a logo image, a column of buttons, a fixed frame; and for
// the status item that holds it, the state in words and the image that shows it.
struct ViewLayout {
  std::string logoImageName;
  double logoWidth = 0, logoHeight = 0;
  std::string status;           // "Capturing", "Paused until 14:30", ...
  std::string statusImageName;  // the status item's image in this state ("" keeps it)
  std::vector<ViewButton> buttons;
  double frameWidth = 0, frameHeight = 0;
};

class View {
 public:
  virtual ~View() = default;
  // Builds the layout from the view's current state.
  virtual ViewLayout body() = 0;
  // Set by the platform; the view calls it (any thread) after its state changed.
  std::function<void()> onChange;

 protected:
  void changed() {
    if (onChange) onChange();
  }
};

// NSMenu: custom-view items, plain items with a title, and separators, in order.
class Menu {
 public:
  struct Item {
    std::shared_ptr<View> view;  // null: a plain item, or a separator when it has no title
    std::string title;
    std::function<void()> action;  // runs on the main thread
  };
  void addViewItem(std::shared_ptr<View> view) { items_.push_back({std::move(view), {}, {}}); }
  void addItem(std::string title, std::function<void()> action) {
    items_.push_back({nullptr, std::move(title), std::move(action)});
  }
  void addSeparator() { items_.push_back({nullptr, {}, {}}); }
  const std::vector<Item>& items() const { return items_; }

 private:
  std::vector<Item> items_;
};

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  // False when the item has no button (the image steps are then skipped).
  virtual bool hasButton() = 0;
  virtual void setButtonImage(const std::string& imageName) = 0;
  virtual void setButtonImagePosition(int position) = 0;
  virtual void setMenu(std::shared_ptr<Menu> menu) = 0;
};

class StatusBar {
 public:
  virtual ~StatusBar() = default;
  virtual std::shared_ptr<StatusItem> statusItemWithLength(double length) = 0;
};
inline StatusBar& systemStatusBar() { return detail::family(&Platform::statusBar, "StatusBar"); }

}  // namespace lumaret::platform
