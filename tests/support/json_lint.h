// A strict JSON checker and a reader for the library's flat, one-line
// reports, for tests that must tell a well-formed text from a torn one.
#pragma once

#include <optional>
#include <string>

namespace ntptest {

// True when `text` is exactly one JSON value (RFC 8259), nothing before or
// after it, no line end.
bool json_valid(const std::string& text);

// The raw value of `key` in a flat JSON object ("5", "1.250", "\"GPS\""
// with its quotes), or nothing when the key is absent.
std::optional<std::string> json_raw(const std::string& text, const std::string& key);

// The value of `key` as a number or as a string's contents; a missing key
// fails the current test and gives 0 or "".
double json_number(const std::string& text, const std::string& key);
std::string json_string(const std::string& text, const std::string& key);

}  // namespace ntptest
