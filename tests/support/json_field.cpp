// SPDX-License-Identifier: MIT
#include "json_field.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "json_check.h"
#include "ntpserver.h"

namespace ntptest {

namespace {

std::optional<JsonMember> member(const std::string& json, const std::string& key) {
  const auto members = json_flat_object(json);
  if (!members) return std::nullopt;
  for (const JsonMember& m : *members) {
    if (m.key == key) return m;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> json_raw(const std::string& json, const std::string& key) {
  const auto m = member(json, key);
  if (!m || m->is_string) return std::nullopt;
  return m->value;
}

double json_number(const std::string& json, const std::string& key) {
  const auto m = member(json, key);
  EXPECT_TRUE(m && !m->is_string) << "no number \"" << key << "\" in " << json;
  return m && !m->is_string ? std::strtod(m->value.c_str(), nullptr) : 0.0;
}

std::string json_string(const std::string& json, const std::string& key) {
  const auto m = member(json, key);
  EXPECT_TRUE(m && m->is_string) << "no string \"" << key << "\" in " << json;
  return m && m->is_string ? m->value : std::string();
}

long long stat(const char* key) {
  const auto m = member(ntp_stats(), key);
  EXPECT_TRUE(m && !m->is_string) << key << " missing in " << ntp_stats();
  return m && !m->is_string ? std::strtoll(m->value.c_str(), nullptr, 10) : -1;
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
