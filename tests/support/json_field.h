// SPDX-License-Identifier: MIT
// Reads fields out of the library's flat, one-line JSON reports, and the
// counters of ntp_stats() in particular. Texts are parsed strictly (see
// json_check.h): a torn or invalid text has no fields at all.
#pragma once

#include <optional>
#include <string>

namespace ntptest {

// The number under `key` exactly as written; nothing when the key is
// absent or holds a string, or the text is not a valid flat JSON object.
std::optional<std::string> json_raw(const std::string& json, const std::string& key);

// The value of `key` as a number, or as a string's decoded contents; a
// missing key (or one of the other kind) fails the current test and gives 0
// or "".
double json_number(const std::string& json, const std::string& key);
std::string json_string(const std::string& json, const std::string& key);

// A number from ntp_stats(); a missing key fails the current test and reads -1.
long long stat(const char* key);

// Waits up to 2 s for ntp_stats() to show `value` under `key`. The server
// counts a reply only once its send returns, so a client may hold the reply a
// moment before the counter moves.
bool wait_for_stat(const char* key, long long value);

}  // namespace ntptest
