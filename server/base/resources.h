#pragma once
// Where the server's resource folder lies: templates/, static/ and tessdata/.
#include <filesystem>
#include <string>
#include <string_view>

namespace lumaret::server {

// Resolves a resource folder ("tessdata", "templates", "static"): inside the installed
// resource folder when the program runs from its bundle, else "../<name>" from the cwd.
std::string get_path(std::string_view name);
// The resource folder for an executable at `executable`: its bundle's (bundle_folder)
// Contents/Resources when that folder exists, else ".." (development tree).
std::string resource_folder(const std::filesystem::path& executable);
// The resource folder of the running program.
std::string resource_folder();

}  // namespace lumaret::server
