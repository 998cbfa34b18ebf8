#pragma once
// Real files for the indexer's tests: screenshots with known words rendered by ImageMagick,
// PNG files written with libpng, crafted broken PNGs, page records, temporary folders.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "index/image.h"
#include "support/temp_folder.h"

namespace lumaret::server {

namespace fixtures {

// A fresh folder below the system's temporary folder, removed with its contents.
using TempDir = lumaret::testing::TempFolder;

// Runs a program (argv[0] is its path) and waits for it: its exit status, or -1.
int run_program(const std::vector<std::string>& argv);

// Black DejaVu Sans text on white, one line per "\n", rendered by ImageMagick.
void render_text_png(const std::filesystem::path& path, const std::string& text, int width, int height,
                     int point_size = 28);
// Writes pixels as PNG (RGBA, or RGB when `keep_alpha` is false) with libpng.
void write_png(const std::filesystem::path& path, const Image& image, bool keep_alpha = false);
// Pads a PNG to exactly `size` bytes with a text chunk; the pixels stay the same.
void pad_png_to_size(const std::filesystem::path& path, std::uintmax_t size);
// A valid PNG header that declares width x height, followed by a tiny image stream.
void write_png_header_only(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// The four lines of a page record, then the page text, as the capture engine writes it.
std::string page_record(const std::string& url, const std::string& screenshot_id,
                        const std::string& timestamp, const std::string& title, const std::string& text = "");

// Decodes a WebP file with libwebp; throws when it is not a valid WebP.
Image decode_webp_file(const std::filesystem::path& path);
// "VP8L" for a lossless archive, "VP8 " for a lossy one (simple format).
std::string webp_kind(const std::filesystem::path& path);

// The tessdata folder of the build's resource folder.
std::string tessdata_dir();

}  // namespace fixtures

}  // namespace lumaret::server
