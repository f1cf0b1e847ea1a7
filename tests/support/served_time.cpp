// SPDX-License-Identifier: MIT
#include "served_time.h"

#include <cmath>
#include <cstdint>

#include "json_field.h"

namespace ntptest {

namespace {

constexpr double kFraction = 4294967296.0;  // 2^32: NTP's fixed point

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

std::uint64_t fixed_of(const std::uint8_t* wire) {
  return std::uint64_t{be32(wire)} << 32 | be32(wire + 4);
}

double short_seconds(const std::uint8_t* wire) { return be32(wire) / 65536.0; }

// a - b, for times within 68 years of each other, whatever the era.
std::int64_t difference(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::int64_t>(a - b);
}

}  // namespace

bool ServedTime::within_bound() const { return std::fabs(error) <= bound + slack + 10e-6; }

std::string ServedTime::describe() const {
  if (!answered) return "no reply";
  return "leap " + std::to_string(leap) + " stratum " + std::to_string(stratum) + " error " +
         std::to_string(error * 1e3) + " ms bound " + std::to_string(bound * 1e3) +
         " ms half round trip " + std::to_string(slack * 1e3) + " ms";
}

ServedTime judge_served(const TimedExchange& x, double ahead) {
  ServedTime s;
  if (x.length != 48) return s;
  const std::uint8_t* r = x.reply.data();
  const std::uint64_t t1 = ntp_stamp(x.sent);
  const std::uint64_t t4 = ntp_stamp(x.arrived);
  const std::uint64_t t2 = fixed_of(r + 32);
  const std::uint64_t t3 = fixed_of(r + 40);
  const std::int64_t offset = difference(t2, t1) / 2 + difference(t3, t4) / 2;
  const std::int64_t delay = difference(t4, t1) - difference(t3, t2);
  s.answered = true;
  s.leap = r[0] >> 6;
  s.stratum = r[1];
  s.error = static_cast<double>(offset) / kFraction - ahead;
  s.half_root_delay = short_seconds(r + 4) / 2;
  s.bound = s.half_root_delay + short_seconds(r + 8);
  s.delay = static_cast<double>(delay) / kFraction;
  s.slack = s.delay > 0 ? s.delay / 2 : 0.0;
  s.age = static_cast<double>(difference(t3, fixed_of(r + 16))) / kFraction;
  s.served = static_cast<double>(x.sent.tv_sec) + 2'208'988'800.0 +
             static_cast<double>(x.sent.tv_nsec) / 1e9 +
             static_cast<double>(difference(t3, t1)) / kFraction;
  return s;
}

ServedTime ask_served(int port, double ahead, int timeout_ms) {
  return judge_served(timed_exchange(port, timeout_ms), ahead);
}

::testing::AssertionResult measured(const std::string& sync_status, double offset_sec) {
  const double offset_ms = json_number(sync_status, "offset_ms");
  const double delay_ms = json_number(sync_status, "delay_ms");
  const double error_ms = offset_ms - offset_sec * 1e3;
  if (std::fabs(error_ms) <= delay_ms / 2 + 0.01) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "measured " << offset_ms << " ms, " << error_ms << " ms from " << offset_sec * 1e3
         << " ms, beyond half its round trip of " << delay_ms << " ms: " << sync_status;
}

}  // namespace ntptest
