// Reads one bare number out of a one-line JSON report such as ntp_stats().
#pragma once

#include <optional>
#include <string>

namespace ntptest {

// The number after "key": in `json`, or nothing when the key is absent or
// its value is not a bare number.
std::optional<long long> json_number(const std::string& json, const std::string& key);

}  // namespace ntptest
