#pragma once
// Where the running program lies, for the resources and the other programs of its bundle.
#include <filesystem>
#include <optional>

namespace lumaret {

// The running executable's path (/proc/self/exe); empty when it cannot be read.
std::filesystem::path executable_path();

// The bundle that holds an executable laid out as <bundle>/Contents/MacOS/<program>, the one
// rule by which both programs find theirs; nullopt for an executable anywhere else (a build
// tree, a bin folder).
std::optional<std::filesystem::path> bundle_folder(const std::filesystem::path& executable);

}  // namespace lumaret
