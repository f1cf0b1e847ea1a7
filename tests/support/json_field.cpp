#include "json_field.h"

#include <cerrno>
#include <cstdlib>

namespace ntptest {

std::optional<long long> json_number(const std::string& json, const std::string& key) {
  const std::string needle = "\"" + key + "\":";
  const std::size_t at = json.find(needle);
  if (at == std::string::npos) return std::nullopt;
  const char* start = json.c_str() + at + needle.size();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(start, &end, 10);
  if (end == start || errno != 0) return std::nullopt;
  return value;
}

}  // namespace ntptest
