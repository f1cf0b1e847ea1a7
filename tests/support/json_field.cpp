#include "json_field.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "ntpserver.h"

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

long long stat(const char* key) {
  const auto v = json_number(ntp_stats(), key);
  EXPECT_TRUE(v.has_value()) << key << " missing in " << ntp_stats();
  return v.value_or(-1);
}

bool wait_for_stat(const char* key, long long value) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (stat(key) != value) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace ntptest
