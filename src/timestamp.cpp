// SPDX-License-Identifier: MIT
#include "timestamp.h"

#include <chrono>
#include <cmath>

namespace ntpserver {

NtpTime real_to_ntp(double v) {
  if (!(v >= 0.0)) return {};
  if (v >= 18446744073709551616.0) return {~std::uint64_t{0}, 0};
  const auto sec = static_cast<std::uint64_t>(v);
  const double rest = v - static_cast<double>(sec);
  return {sec, static_cast<std::uint64_t>(rest * kTwoPow32)};
}

std::uint64_t next_month_start(std::uint64_t ntp_sec) {
  using namespace std::chrono;
  constexpr std::uint64_t kDay = 86400;
  // The Gregorian calendar repeats every 400 years, 146097 days: the day is
  // placed in the cycle that starts in 1900, within std::chrono's years.
  constexpr std::uint64_t kCycleDays = 146097;
  constexpr sys_days kCycleStart = 1900y / January / 1;
  const std::uint64_t day = ntp_sec / kDay;
  const year_month_day date{kCycleStart + days{static_cast<days::rep>(day % kCycleDays)}};
  const year_month next_month = year_month{date.year(), date.month()} + months{1};
  const auto in_cycle = static_cast<std::uint64_t>((sys_days{next_month / 1} - kCycleStart).count());
  const std::uint64_t next = day / kCycleDays * kCycleDays + in_cycle;
  return next > UINT64_MAX / kDay ? UINT64_MAX : next * kDay;
}

NtpTime read_timestamp_near(const std::uint8_t* p, std::uint64_t pivot_sec) {
  constexpr std::uint64_t kEra = std::uint64_t{1} << 32;
  constexpr std::uint64_t kHalfEra = kEra / 2;
  NtpTime t = read_timestamp(p);
  std::uint64_t sec = (pivot_sec & ~(kEra - 1)) | t.sec;
  if (sec + kHalfEra < pivot_sec) {
    sec += kEra;
  } else if (sec > pivot_sec + kHalfEra && sec >= kEra) {
    sec -= kEra;
  }
  t.sec = sec;
  return t;
}

}  // namespace ntpserver
