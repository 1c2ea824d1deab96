// How the command line words values: dates, sizes, durations, and the one
// edge through which every JSON document leaves.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

struct RegionDate;

enum CliDateForm {
    CLI_DATE_ISO = 0,     // "2024-07-01T08:30:00" (JSON; the device keeps no time zone)
    CLI_DATE_DAY = 1,     // "2024-07-01"
    CLI_DATE_COMPACT = 2, // "20240701", as the window's title shows it
    CLI_DATE_TIME = 3,    // "2024-07-01 08:30:00"
};
// A region or device date in `form`; empty for no date (year 0).
std::string KorvanaCli_date(const RegionDate& date, int form);

// "4.4 MiB", "64.0 KiB", "512 B".
std::string KorvanaCli_bytes(uint64_t bytes);
// "1:05" (minutes and seconds), "1:02:03" from an hour on.
std::string KorvanaCli_duration(uint64_t seconds);
// "under a second", "about 42 s", "about 3 min 05 s".
std::string KorvanaCli_expected(uint64_t ms);

// Prints `document` on stdout as one line (indent < 0) or indented, and
// flushes. Every text in it is made valid UTF-8 first (ZK_Text_utf8Safe):
// device, package and server texts may hold any bytes, and a JSON line must
// never break on them.
void KorvanaCli_printJson(const nlohmann::ordered_json& document, int indent = -1);
void KorvanaCli_printJson(const nlohmann::json& document, int indent = -1);
