// SPDX-License-Identifier: MIT
#include "sync_state.h"

#include <cmath>

namespace ntpserver {

namespace {

// Nanoseconds of NTP time since 1900 (floor), wide enough for any era.
__int128 ns_of(NtpTime t) { return (ntp_fixed(t) * 1'000'000'000) >> 32; }

std::int64_t clamp64(__int128 v) {
  constexpr __int128 kMax = INT64_MAX;
  constexpr __int128 kMin = INT64_MIN;
  return static_cast<std::int64_t>(v > kMax ? kMax : v < kMin ? kMin : v);
}

}  // namespace

std::int64_t stepped_between(const ClockReading& a, const ClockReading& b) {
  const __int128 moved = (ns_of(b.real) - b.steady_ns) - (ns_of(a.real) - a.steady_ns);
  const __int128 unsure = (static_cast<__int128>(a.width_ns) + b.width_ns) / 2;
  if (moved > unsure) return clamp64(moved - unsure);
  if (moved < -unsure) return clamp64(moved + unsure);
  return 0;
}

double rate_between(const ClockReading& a, const ClockReading& b) {
  const std::int64_t raw = b.raw_ns - a.raw_ns;
  if (raw <= 0) return 0.0;
  const std::int64_t gained = (b.steady_ns - a.steady_ns) - raw;
  return static_cast<double>(gained) / static_cast<double>(raw);
}

ClockCheck check_clock(const SyncSnapshot& sync, const ClockReading& now) {
  ClockCheck check;
  check.since.at = now.real;
  if (!sync.synced) return check;
  const ClockReading& then = sync.sync_clocks;
  if (is_step(stepped_between(then, now))) {
    check.verdict = ClockVerdict::stepped;
    return check;
  }
  const std::int64_t age_ns = now.steady_ns > then.steady_ns ? now.steady_ns - then.steady_ns : 0;
  // What the steady clock gained on the raw one beyond the rate it had at
  // the sync; the raw reading sits somewhere inside each bracket.
  const double raw_ns = static_cast<double>(now.raw_ns - then.raw_ns);
  const double drift_ns =
      std::fabs(static_cast<double>(age_ns) - raw_ns * (1.0 + sync.sync_rate)) +
      static_cast<double>(then.width_ns + now.width_ns) / 2.0;
  if (!(drift_ns < static_cast<double>(kDriftLimitNs))) {
    check.verdict = ClockVerdict::drifted;
    return check;
  }
  check.since.age = fixed_from_ns(age_ns);
  check.since.drift = static_cast<std::uint64_t>(fixed_from_ns(static_cast<std::int64_t>(std::ceil(drift_ns)), true));
  return check;
}

SinceSync since_at(const SinceSync& reading, NtpTime transmit) {
  SinceSync s = reading;
  const std::int64_t later = ntp_difference(transmit, reading.at);
  if (later > 0) s.age = s.age > INT64_MAX - later ? INT64_MAX : s.age + later;
  s.at = transmit;
  return s;
}

}  // namespace ntpserver
