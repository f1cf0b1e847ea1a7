// SPDX-License-Identifier: MIT
#include "sync_state.h"

#include <cmath>

namespace ntpserver {

namespace {

// Nanoseconds of NTP time since 1900 (floor), wide enough for any era.
__int128 ns_of(NtpTime t) { return (ntp_fixed(t) * 1'000'000'000) >> 32; }

}  // namespace

std::int64_t stepped_between(const ClockReading& a, const ClockReading& b) {
  const __int128 moved = (ns_of(b.real) - b.steady_ns) - (ns_of(a.real) - a.steady_ns);
  const __int128 unsure = (static_cast<__int128>(a.width_ns) + b.width_ns) / 2;
  if (moved > unsure) return saturate_int64(moved - unsure);
  if (moved < -unsure) return saturate_int64(moved + unsure);
  return 0;
}

double rate_between(const ClockReading& a, const ClockReading& b) {
  const std::int64_t raw = b.raw_ns - a.raw_ns;
  if (raw <= 0) return 0.0;
  const std::int64_t gained = (b.steady_ns - a.steady_ns) - raw;
  return static_cast<double>(gained) / static_cast<double>(raw);
}

ClockVerdict check_clock(const SyncSnapshot& sync, const ClockReading& now) {
  if (!sync.synced) return ClockVerdict::steady;
  const ClockReading& then = sync.sync_clocks;
  if (is_step(stepped_between(then, now))) return ClockVerdict::stepped;
  // What the steady clock gained on the raw one beyond its usual rate; the
  // raw reading sits somewhere inside each bracket.
  const double steady_ns = static_cast<double>(now.steady_ns - then.steady_ns);
  const double raw_ns = static_cast<double>(now.raw_ns - then.raw_ns);
  const double slewed_ns = std::fabs(steady_ns - raw_ns * (1.0 + sync.sync_rate)) +
                           static_cast<double>(then.width_ns + now.width_ns) / 2.0;
  if (!(slewed_ns < static_cast<double>(kDriftLimitNs))) return ClockVerdict::drifted;
  return ClockVerdict::steady;
}

void follow_course(SyncSnapshot& sync, const ServedCourse& course) {
  sync.anchor = course.anchor;
  sync.anchor_raw_ns = course.anchor_raw_ns;
  sync.rate = course.rate;
  sync.rate_bound = course.rate_bound;
  sync.path_delay_frac = course.delay_frac;
  sync.points = course.points;
  const double beyond = course.anchor_bound - fixed_to_sec(course.delay_frac) / 2;
  // Beyond 16 s no root dispersion can say more.
  constexpr double kLongest = 16.0;
  sync.anchor_disp = !(beyond > 0) ? 0
                     : beyond >= kLongest
                         ? static_cast<std::uint64_t>(kLongest * kTwoPow32)
                         : static_cast<std::uint64_t>(std::ceil(beyond * kTwoPow32));
}

NtpTime served_at(const SyncSnapshot& sync, std::int64_t raw_ns) {
  // Ages beyond some 63 years are out of any picture's reach: cut there,
  // so that nothing overflows.
  constexpr __int128 kLongestNs = 2'000'000'000'000'000'000;
  __int128 age = static_cast<__int128>(raw_ns) - sync.anchor_raw_ns;
  age = age > kLongestNs ? kLongestNs : age < -kLongestNs ? -kLongestNs : age;
  const auto age_ns = static_cast<std::int64_t>(age);
  // The age exactly, and the rate's share of it through a double, which
  // holds it to far better than a nanosecond at any rate a picture serves.
  const double gained = sync.rate * static_cast<double>(age_ns) * (kTwoPow32 / 1e9);
  const __int128 v = ntp_fixed(sync.anchor) + fixed_from_ns(age_ns) +
                     static_cast<__int128>(std::llround(gained));
  return ntp_from_fixed(v);
}

namespace {

double ns_between(NtpTime later, NtpTime earlier) {
  return fixed_to_sec(ntp_difference(later, earlier)) * 1e9;
}

}  // namespace

bool follows_check(const ClockReading& check, double slew, std::int64_t raw_ns,
                   NtpTime coarse_real) {
  const std::int64_t raw = raw_ns - check.raw_ns;
  if (raw < 0 || raw > kRecheckAfterNs) return false;
  const double expected_ns = static_cast<double>(raw) * (1.0 + slew);
  return std::fabs(ns_between(coarse_real, check.real) - expected_ns) <=
         static_cast<double>(kCoarseSlackNs);
}

ReplyClocks clocks_at_raw(const ClockReading& check, double slew, std::int64_t raw_ns) {
  const double real_ns = static_cast<double>(raw_ns - check.raw_ns) * (1.0 + slew);
  return ReplyClocks{ntp_shift(check.real, std::llround(real_ns * (kTwoPow32 / 1e9))), raw_ns,
                     slew};
}

bool follows_check(const ClockReading& check, NtpTime real) {
  const double ns = ns_between(real, check.real);
  return ns >= -static_cast<double>(check.width_ns) && ns <= static_cast<double>(kRecheckAfterNs);
}

}  // namespace ntpserver
