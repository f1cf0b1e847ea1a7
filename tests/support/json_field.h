// Reads one bare number out of a one-line JSON report such as ntp_stats().
#pragma once

#include <optional>
#include <string>

namespace ntptest {

// The number after "key": in `json`, or nothing when the key is absent or
// its value is not a bare number.
std::optional<long long> json_number(const std::string& json, const std::string& key);

// A number from ntp_stats(); a missing key fails the current test and reads -1.
long long stat(const char* key);

// Waits up to 2 s for ntp_stats() to show `value` under `key`. The server
// counts a reply only once its send returns, so a client may hold the reply a
// moment before the counter moves.
bool wait_for_stat(const char* key, long long value);

}  // namespace ntptest
