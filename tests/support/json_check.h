// SPDX-License-Identifier: MIT
// A strict JSON checker for the status reports (RFC 8259, no extensions):
// one value with optional white space around it, strings of valid UTF-8 with
// no raw control characters and only the standard escapes, no unpaired
// surrogate escapes, numbers in the grammar's form only (no NaN, no
// infinity, no leading zeros or plus signs), nothing after the value.
// Free of test-framework code so that the fuzz targets can use it too.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ntptest {

// Empty when `text` is valid JSON, otherwise what is wrong and where.
std::string json_error(std::string_view text);
inline bool json_valid(std::string_view text) { return json_error(text).empty(); }

// One member of a flat object: the decoded key, and either the decoded
// string (as UTF-8) or the number / literal exactly as written.
struct JsonMember {
  std::string key;
  bool is_string = false;
  std::string value;
};

// The members of `text`, in order, when it is valid JSON and an object whose
// values are all strings, numbers or literals; nullopt otherwise.
std::optional<std::vector<JsonMember>> json_flat_object(std::string_view text);

// True when `bytes` is well-formed UTF-8 (shortest forms, no surrogates,
// nothing above U+10FFFF).
bool utf8_valid(std::string_view bytes);

// What a JSON parser should decode from a report that shows raw `bytes`:
// every well-formed UTF-8 sequence as it is, every other byte b as the
// character U+00b (UTF-8 encoded).
std::string decoded_text_of(std::string_view bytes);

}  // namespace ntptest
