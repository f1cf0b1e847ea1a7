// SPDX-License-Identifier: MIT
// The sync state as a value: the picture that every reply and report is
// built from, the stratum read off it, the time it serves, and what the
// host clock did since the sync it records. Pure: where the picture is kept
// and how it changes is the state module's (ntp.h); the clocks are read in
// clock.h.
#pragma once

#include <cstdint>

#include "frequency.h"
#include "timestamp.h"

namespace ntpserver {

// One reading of the host's clocks, taken together. The real-time clock is
// the one the host keeps; steps move it alone. CLOCK_MONOTONIC ("steady")
// never steps, but it is slewed with the real-time clock, so the difference
// of the two changes only when the real-time clock is stepped (or the host
// was suspended, which counts as a step too). CLOCK_MONOTONIC_RAW ("raw")
// is the bare oscillator: nothing moves its rate, so the steady clock's
// rate against it shows a slew.
struct ClockReading {
  NtpTime real{};
  std::int64_t steady_ns = 0;
  std::int64_t raw_ns = 0;
  // How far apart the steady readings that bracket the real-time one were:
  // the pairing of `real` and `steady_ns` is good to half of it. `raw_ns`
  // is read after `real` within the bracket, so `real` is never later than
  // the real-time clock at the raw reading, and earlier by at most this.
  std::int64_t width_ns = 0;
  friend bool operator==(const ClockReading&, const ClockReading&) = default;
};

// One consistent picture of the sync state. Times and offsets are held
// exactly, in units of 2^-32 s (see timestamp.h).
struct SyncSnapshot {
  bool synced = false;
  std::int64_t offset_frac = 0;    // upstream clock minus local clock, as measured
  std::int64_t up_delay_frac = 0;  // round trip of the last good sync
  int up_stratum = 0;
  std::uint8_t up_refid[4] = {0, 0, 0, 0};  // the upstream's, in wire order
  // What the upstream said of its own time at the last good sync: its leap
  // warning (0, 1 or 2), root delay and root dispersion (NTP short format,
  // 16.16 seconds) and precision (a signed power of two), passed on to
  // clients.
  int up_leap = 0;
  std::uint32_t up_root_delay = 0;
  std::uint32_t up_root_disp = 0;
  int up_precision = 0;
  // The served time (NTP seconds) from which the leap warning no longer
  // holds: leaps happen only at the last second of a UTC month, so a
  // warning lasts until the end of the month of the sync that brought it.
  std::uint64_t leap_until = 0;
  NtpTime last_sync{};  // local time of the last good sync; 0 seconds: never
  // The host's clocks read with last_sync (its `real` is last_sync), and
  // the rate at which the steady clock then usually ran against the raw
  // one (0.0001 is 100 ppm fast): what later readings are judged against
  // for steps and slews.
  ClockReading sync_clocks{};
  double sync_rate = 0.0;
  // The course of the served time, from the model of the oscillator. At
  // raw time `anchor_raw_ns`, the middle of the last sync's round trip, the
  // upstream's clock read `anchor`; from there the served time runs on the
  // raw oscillator, gaining `rate` seconds per second on it (the
  // oscillator's own error against the upstream: -0.0001 when it runs
  // 100 ppm fast), so that neither a slew nor a step of the host's clock
  // moves it. The root delay carries `path_delay_frac`, the shortest round
  // trip of the syncs it is drawn from; `anchor` may be off by half of that
  // plus `anchor_disp` (2^-32 s), and by `rate_bound` per second of age
  // beyond the frequency error every clock is allowed.
  NtpTime anchor{};
  std::int64_t anchor_raw_ns = 0;
  double rate = 0.0;
  double rate_bound = 0.0;
  std::uint64_t anchor_disp = 0;
  std::int64_t path_delay_frac = 0;
  int points = 0;  // the syncs the course is drawn from
  friend bool operator==(const SyncSnapshot&, const SyncSnapshot&) = default;
};

// Serves `course` from `sync`: its anchor, rate and bounds, the bound at
// the anchor beyond half the path's round trip rounded up.
void follow_course(SyncSnapshot& sync, const ServedCourse& course);

// Stratum put in replies and reports: upstream + 1 (at most 15) while
// synchronised, otherwise 16.
constexpr int served_stratum(bool synced, int up_stratum) {
  if (!synced) return 16;
  return up_stratum + 1 > 15 ? 15 : up_stratum + 1;
}

// A change of the real-time clock against the steady one of 1 ms or more
// is a step: the sync is withdrawn and measured again.
inline constexpr std::int64_t kStepLimitNs = 1'000'000;
// Once a slew has moved the clock by 128 ms since the sync, beyond its
// usual rate, the sync is withdrawn as after a step.
inline constexpr std::int64_t kDriftLimitNs = 128'000'000;

// How far the real-time clock was stepped from reading `a` to reading `b`,
// in ns, less what the two brackets leave uncertain: 0 unless it surely
// moved, so that a preempted reading never counts as a step.
std::int64_t stepped_between(const ClockReading& a, const ClockReading& b);
constexpr bool is_step(std::int64_t stepped_ns) {
  return stepped_ns >= kStepLimitNs || stepped_ns <= -kStepLimitNs;
}

enum class ClockVerdict {
  steady,   // the picture stands
  stepped,  // the real-time clock was stepped since the sync, or the host suspended
  drifted,  // a slew moved it by kDriftLimitNs or more
};
// Judges a synchronised picture against a reading of the clocks taken
// after its sync; an unsynchronised picture is always steady.
ClockVerdict check_clock(const SyncSnapshot& sync, const ClockReading& now);

// The rate of the steady clock against the raw one between two readings
// (0.0001: 100 ppm fast).
double rate_between(const ClockReading& a, const ClockReading& b);

// The served time of a synchronised picture at raw time `raw_ns`; a time
// before NTP time zero gives 0 and 0.
NtpTime served_at(const SyncSnapshot& sync, std::int64_t raw_ns);

// The clocks of one reply, right before its send: the real-time clock, the
// raw one, and how fast the real-time clock has lately run against the raw
// one (from the server's own readings), with which a receive stamp of the
// real-time clock is carried over to the raw one, and how far that rate
// may be off.
struct ReplyClocks {
  NtpTime real{};
  std::int64_t raw_ns = 0;
  double slew = 0.0;
  double slew_unsure = 0.0;
};

// A reply relies on its batch's look at the clocks (`check`: no step since
// the sync, and the pairing of the two clocks) only while it follows that
// look closely: at most kRecheckAfterNs later on the raw clock.
//
// A synchronised reply reads the raw clock, which the served time runs on,
// and the real-time clock only coarsely (to the kernel's tick, far cheaper):
// enough to show a suspend, during which the raw clock stood still, or a
// step. Its real time at the raw reading follows from the check.
inline constexpr std::int64_t kRecheckAfterNs = 1'000'000;
inline constexpr std::int64_t kCoarseSlackNs = 25'000'000;
bool follows_check(const ClockReading& check, double slew, std::int64_t raw_ns,
                   NtpTime coarse_real);
ReplyClocks clocks_at_raw(const ClockReading& check, double slew, std::int64_t raw_ns);
// An unsynchronised reply serves the real-time clock itself, read precisely;
// it follows the check while that clock moved on by no more than
// kRecheckAfterNs, as without a step.
bool follows_check(const ClockReading& check, NtpTime real);

}  // namespace ntpserver
