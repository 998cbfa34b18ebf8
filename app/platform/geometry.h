#pragma once
// CoreGraphics geometry in screen points, origin at the top left of the main display.
namespace lumaret::platform {

struct CGPoint {
  double x = 0;
  double y = 0;
};

struct CGSize {
  double width = 0;
  double height = 0;
};

struct CGRect {
  CGPoint origin;
  CGSize size;
};

inline CGRect CGRectMake(double x, double y, double width, double height) {
  return CGRect{{x, y}, {width, height}};
}

// Exact equality of all four numbers, as the window matching requires.
inline bool CGRectEqualToRect(const CGRect& a, const CGRect& b) {
  return a.origin.x == b.origin.x && a.origin.y == b.origin.y && a.size.width == b.size.width &&
         a.size.height == b.size.height;
}

}  // namespace lumaret::platform
