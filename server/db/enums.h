#pragma once
// Search scope and order, with the text values the search page uses.
#include <optional>
#include <string>
#include <string_view>

namespace lumaret::server {

enum class ResultType { OCR, AX, BOTH };
enum class SortOption { RELEVANCE, LATEST, OLDEST };

// "ocr-text", "full-page-text", "ocr-text+full-page-text"
std::string_view to_value(ResultType type);
// "relevance", "latest", "oldest"
std::string_view to_value(SortOption sort);
// "OCR", "AX", "BOTH" / "RELEVANCE", "LATEST", "OLDEST" (used in log lines as "ResultType.OCR")
std::string_view to_name(ResultType type);
std::string_view to_name(SortOption sort);

// Unknown or absent values map to RELEVANCE.
SortOption get_sort_option(const std::optional<std::string>& value);

}  // namespace lumaret::server
