#pragma once
// Names of the WebP archives in a day folder: "<domain>.<screenshot id tail>.webp", the
// "_dedup" variants, and the hidden temporary name an archive is written under.
#include <filesystem>
#include <optional>
#include <string>

#include "index/indexer_failure.h"

namespace lumaret::server {

// "<domain>.<tail>", the archive's name without ".webp" ("not-specified" for an empty
// domain). A domain too long for a file name is cut to its beginning and "~" with a hash
// of the whole domain: still recognisable, still distinct from other domains; the row keeps
// the whole domain. A tail too long for any file name, or a name that would leave the day
// folder, is a failure of the record.
Expected<std::string, Failure> archive_stem_for(const std::string& domain, const std::string& tail);

// The archive a new record writes: the plain name, else "_dedup", else "_dedup2" and on, so
// that each row names an archive of its own screenshot (nullopt when all are taken). The
// first two are the names that archives have always had.
std::optional<std::string> free_archive_name(const std::filesystem::path& day_dir, const std::string& stem);

// The hidden name an archive is written under before it is renamed to its own.
std::string temp_archive_name(const std::string& archive);

}  // namespace lumaret::server
