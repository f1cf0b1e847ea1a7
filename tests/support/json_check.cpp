// SPDX-License-Identifier: MIT
#include "json_check.h"

#include <charconv>
#include <cstdint>

#include "status_render.h"  // the views, whose fields name each report's kinds
#include "utf8.h"

namespace ntptest {

namespace {

using namespace ntpserver;

template <class Int>
bool is_integer(const JsonMember& m) {
  Int v{};
  const char* end = m.value.data() + m.value.size();
  const auto [ptr, ec] = std::from_chars(m.value.data(), end, v);
  return !m.is_string && ec == std::errc() && ptr == end;
}

// "%.3f": an optional minus, digits, a point and exactly three digits.
bool is_fixed3(const JsonMember& m) {
  const std::string& s = m.value;
  const std::size_t start = !s.empty() && s[0] == '-' ? 1 : 0;
  const std::size_t point = s.find('.');
  if (m.is_string || point == std::string::npos || point == start || s.size() - point != 4) {
    return false;
  }
  for (std::size_t i = start; i < s.size(); ++i) {
    if (i != point && (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

bool holds(IntField, const JsonMember& m) { return is_integer<int>(m); }
bool holds(Count32Field, const JsonMember& m) { return is_integer<std::uint32_t>(m); }
bool holds(Count64Field, const JsonMember& m) { return is_integer<std::uint64_t>(m); }
bool holds(MillisField, const JsonMember& m) { return is_fixed3(m); }
bool holds(TextField, const JsonMember& m) { return m.is_string; }

template <class View>
std::vector<std::string> keys_of() {
  std::vector<std::string> keys;
  const View v;
  for_each_field(v, [&](auto, const char* key, const auto&) { keys.emplace_back(key); });
  return keys;
}

template <class View>
std::string fault_of(std::string_view text) {
  std::string error;
  const auto members = read_flat_json(text, LowEscapes::characters, &error);
  if (!members) return error;
  std::size_t i = 0;
  const View v;
  for_each_field(v, [&](auto kind, const char* key, const auto&) {
    if (!error.empty()) return;
    if (i == members->size() || (*members)[i].key != key) {
      error = std::string("no \"") + key + "\" in place " + std::to_string(i);
    } else if (!holds(kind, (*members)[i])) {
      error = std::string("\"") + key + "\" holds " + (*members)[i].value + ", not of its kind";
    }
    ++i;
  });
  if (error.empty() && i != members->size()) error = "\"" + (*members)[i].key + "\" is not a field";
  return error;
}

}  // namespace

std::string json_error(std::string_view text) {
  std::string error;
  return read_flat_json(text, LowEscapes::characters, &error) ? std::string() : error;
}

std::optional<std::vector<JsonMember>> json_flat_object(std::string_view text) {
  return read_flat_json(text, LowEscapes::characters, nullptr);
}

std::vector<std::string> stats_keys() { return keys_of<StatsView>(); }
std::vector<std::string> sync_status_keys() { return keys_of<SyncStatusView>(); }

std::string stats_fault(std::string_view text) { return fault_of<StatsView>(text); }
std::string sync_status_fault(std::string_view text) { return fault_of<SyncStatusView>(text); }

std::string decoded_text_of(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_length(bytes.substr(i));
    if (n == 0) {
      append_utf8(out, static_cast<unsigned char>(bytes[i]));
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace ntptest
