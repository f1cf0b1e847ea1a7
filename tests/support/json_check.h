// SPDX-License-Identifier: MIT
// The JSON checks of the tests, through the library's strict reader of its
// reports (flat_json.h): both reports and ntpserve's JSON lines are flat
// objects, and a report is judged by the library's table of its fields.
// Free of test-framework code so that the fuzz targets can use it too.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flat_json.h"

namespace ntptest {

using ntpserver::JsonMember;

// Empty when `text` is one flat JSON object, strictly valid, otherwise what
// is wrong.
std::string json_error(std::string_view text);
inline bool json_valid(std::string_view text) { return json_error(text).empty(); }

// The members of the flat object `text`, in order, with strings decoded as
// any JSON parser decodes them; nothing when it is not one.
std::optional<std::vector<JsonMember>> json_flat_object(std::string_view text);

// Each report's keys in the order the library writes them.
std::vector<std::string> stats_keys();
std::vector<std::string> sync_status_keys();

// Empty when `text` is the report as its table of fields has it: its keys
// in order, each value of its kind ("%d", "%llu", "%.3f" or a string);
// otherwise the first fault.
std::string stats_fault(std::string_view text);
std::string sync_status_fault(std::string_view text);

// What a JSON parser should decode from a report that shows raw `bytes`:
// every well-formed UTF-8 sequence as it is, every other byte b as the
// character U+00b (UTF-8 encoded).
std::string decoded_text_of(std::string_view bytes);

}  // namespace ntptest
