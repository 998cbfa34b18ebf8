#pragma once
// The archive's one way of writing and reading times: "YYYY-MM-DD HH:MM:SS" in local time (the
// stored and logged form) and ISO 8601 with a zone ("2024-05-01T10:20:30Z", "+02:00").
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace lumaret {

// `when` in local time as "YYYY-MM-DD HH:MM:SS".
std::string local_timestamp(std::time_t when);
std::string local_timestamp(std::chrono::system_clock::time_point when);

// "YYYY-MM-DDTHH:MM:SS" followed by "Z" or an offset ("+HH", "+HH:MM", "+HHMM", or "-"), a
// real calendar day in years 0001-9999; nullopt for anything else.
std::optional<std::chrono::sys_seconds> parse_iso_timestamp(std::string_view iso);

}  // namespace lumaret
