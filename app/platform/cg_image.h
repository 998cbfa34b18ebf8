#pragma once
// The bitmap of a screenshot under its older name; image.h is the type.
#include "image.h"

namespace lumaret::platform {

using CGImage = Image;

inline std::size_t CGImageGetWidth(const CGImage& image) { return image.width; }
inline std::size_t CGImageGetHeight(const CGImage& image) { return image.height; }

}  // namespace lumaret::platform
