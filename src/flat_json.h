// SPDX-License-Identifier: MIT
// A flat JSON object read strictly (RFC 8259): the shape of both reports and
// of ntpserve's JSON lines. ntpserve and the tests read them with it. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ntpserver {

struct JsonMember {
  std::string key;
  bool is_string = false;
  std::string value;  // a string decoded, a number exactly as written
};

// What \u0000 to \u00ff decode to: that character in UTF-8, as any JSON
// parser reads them, or the byte itself, which undoes json_escape's escape
// of a byte that is not UTF-8.
enum class LowEscapes { characters, bytes };

// The members of the one object that `text` is, in order: each key once,
// each value a string of well-formed UTF-8 or a number. Otherwise nothing,
// with what is wrong in *error (when given).
std::optional<std::vector<JsonMember>> read_flat_json(std::string_view text, LowEscapes escapes,
                                                      std::string* error);

}  // namespace ntpserver
