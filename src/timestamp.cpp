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
