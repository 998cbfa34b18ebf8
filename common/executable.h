#pragma once
// Where the running program lies, for the resources and the other programs of its bundle.
#include <filesystem>

namespace lumaret {

// The running executable's path (/proc/self/exe); empty when it cannot be read.
std::filesystem::path executable_path();

}  // namespace lumaret
