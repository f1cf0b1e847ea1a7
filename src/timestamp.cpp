// SPDX-License-Identifier: MIT
#include "timestamp.h"

#include <cmath>

namespace ntpserver {

NtpTime real_to_ntp(double v) {
  if (!(v >= 0.0)) return {};
  if (v >= 18446744073709551616.0) return {~std::uint64_t{0}, 0};
  const auto sec = static_cast<std::uint64_t>(v);
  const double rest = v - static_cast<double>(sec);
  return {sec, static_cast<std::uint64_t>(rest * kTwoPow32)};
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back: the
// classic era-of-400-years arithmetic, exact for any day a 64-bit count of
// NTP seconds can name.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t* year, unsigned* month) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<std::int64_t>(yoe) + era * 400 + (*month <= 2 ? 1 : 0);
}

}  // namespace

std::uint64_t next_month_start(std::uint64_t ntp_sec) {
  constexpr std::int64_t kDay = 86400;
  constexpr std::int64_t kNtpToUnixDays = 25567;  // 1900-01-01 to 1970-01-01
  const auto days = static_cast<std::int64_t>(ntp_sec / kDay) - kNtpToUnixDays;
  std::int64_t year = 0;
  unsigned month = 0;
  civil_from_days(days, &year, &month);
  if (++month > 12) {
    month = 1;
    ++year;
  }
  const auto next = static_cast<std::uint64_t>(days_from_civil(year, month, 1) + kNtpToUnixDays);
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
