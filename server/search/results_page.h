#pragma once
// The page's variables: the archive's state, the form as submitted with its mistakes, and a
// search's results as cards with snippets and page links.
#include <mustache.hpp>
#include <string>
#include <string_view>

#include "search/query_plan.h"
#include "search/search_form.h"

namespace lumaret::server {

// What the search page renders: the template variables and the status. A form with a mistake
// keeps its failure status (400, 500) and still has the page's variables, with "error_<field>"
// messages; a failure with nothing to show has no variables.
struct IndexPage {
  int status = 200;
  kainjow::mustache::data vars;
};

// The variables of the initial page, shared by every page: the archive's state. The end
// date never lies before today, so that a search from a page left open still reaches the
// newest captures.
void show_archive_state(const ArchiveState& archive, kainjow::mustache::data& vars, bool with_dates);
// The form as submitted, back in its fields.
void show_form(const SearchForm& form, kainjow::mustache::data& vars);
// Each mistake beside its field; the page takes the first one's status.
void show_problems(const Problems& problems, IndexPage& page);
// The results of a search, its address and its page links.
void show_results(const SearchRequest& request, const SearchResults& found, kainjow::mustache::data& vars);

// Only these addresses may become links on the page: anything else (javascript:, data:...)
// stays inert text.
bool is_web_address(std::string_view url);

}  // namespace lumaret::server
