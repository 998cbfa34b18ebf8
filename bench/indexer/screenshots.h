#pragma once
// Screenshots of a text-heavy web page, rendered with ImageMagick at 1x (1440x900) and 2x
// (2880x1800), with the words they show.
#include <filesystem>
#include <string>
#include <vector>

namespace bench_screenshots {

// Renders the page at `scale` (1 or 2) into `path`; returns the words drawn.
std::vector<std::string> render_page(const std::filesystem::path& path, int scale);

}  // namespace bench_screenshots
