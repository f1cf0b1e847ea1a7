// SPDX-License-Identifier: MIT
// The course of the upstream's time against the host's raw oscillator, from
// the syncs. Each sync is a point: the raw clock in the middle of its round
// trip and the upstream's time then, good to its bound. The model is the
// set of lines that pass through every point's interval; each new point is
// tested against what the model claimed for its moment, and points no line
// fits with the newer ones leave. Pure: the library keeps one model (ntp.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "clock_limits.h"
#include "timestamp.h"

namespace ntpserver {

struct SyncPoint {
  std::int64_t raw_ns = 0;       // the raw clock at the middle of the round trip
  NtpTime upstream{};            // the upstream's time then
  double bound_sec = 0.0;        // how far `upstream` may be off, > 0
  std::int64_t delay_frac = 0;   // the round trip, units of 2^-32 s
};

// What is assumed of the oscillator's rate before the syncs tell: a rate
// (seconds per second that the upstream gains on the raw clock) and how far
// off it may be.
struct RatePrior {
  double rate = 0.0;
  double charge = 0.0;
};

// The widest rate assumed of an oscillator that nothing has measured: most
// run within tens of ppm; this covers any working one, and a kernel that
// claims a discipline it does not give.
inline constexpr double kMaxRate = 1e-3;
// What every clock's rate may wander between two syncs.
inline constexpr double kWanderFloor = static_cast<double>(kPhiPpm) * 1e-6;

// The prior from what the kernel says of its clock: a disciplined kernel's
// frequency correction (the rate of its real-time clock, which tracks the
// true time, against the oscillator) is its centre, an undisciplined
// kernel's is 0; it is never trusted closer than kMaxRate.
RatePrior kernel_prior(bool disciplined, double kernel_rate);

// A point from one measurement: the raw clock at the request's send and at
// the reply's arrival, the upstream's receive and transmit times (in the
// era of the request), the round trip less the upstream's own time, the
// upstream's precision, and what the pairings of readings leave unknown.
SyncPoint sync_point(std::int64_t sent_raw_ns, std::int64_t arrival_raw_ns, NtpTime t2,
                     NtpTime t3, std::int64_t delay_frac, int up_precision,
                     std::int64_t unsure_ns);

// What a picture serves: from raw time `anchor_raw_ns`, where the upstream's
// time was `anchor` give or take `anchor_bound` seconds, the served time
// gains 1 + `rate` seconds per second of the raw clock and may be off by
// `rate_bound` more per second of age, on top of kWanderFloor.
struct ServedCourse {
  bool usable = false;  // false: no point, or a rate the syncs have not pinned down
  NtpTime anchor{};
  std::int64_t anchor_raw_ns = 0;
  double anchor_bound = 0.0;
  double rate = 0.0;
  double rate_bound = 0.0;
  std::int64_t delay_frac = 0;  // the shortest round trip among the points
  int points = 0;               // the syncs it is drawn from
};

// What a new point did to the model.
enum class ModelChange {
  started,  // it is the only point
  kept,     // it agrees with every point kept
  trimmed,  // older points that no line fits with it left
  broken,   // it contradicts what the model claimed for its moment: it alone is kept
};

class ClockModel {
 public:
  static constexpr std::size_t kCapacity = 64;
  static constexpr std::int64_t kWindowNs = 3600LL * 1'000'000'000;

  void clear();
  // Tests `p` against the course served with `prior`, then keeps it.
  ModelChange add(const SyncPoint& p, const RatePrior& prior);
  std::size_t size() const { return count_; }
  // The rate change the syncs have shown beyond their bounds lately,
  // charged on top of kWanderFloor until it settles.
  double wander() const { return wander_; }

  // The course to serve: the lines through every point, those whose rate
  // the prior allows when any is; unusable when the prior is contradicted
  // and the points leave the rate wider than it. After a break the prior is
  // centred on the last rate the points measured, which the oscillator kept.
  ServedCourse course(const RatePrior& prior) const;

 private:
  SyncPoint points_[kCapacity];  // oldest first, in order of raw time
  std::size_t count_ = 0;
  double wander_ = 0.0;
  bool measured_ = false;  // a rate was measured since the last clear
  double measured_rate_ = 0.0;
  // After a break, the rates measured are compared with the one before it.
  bool settling_ = false;
  std::int64_t broken_at_ns_ = 0;
  double settled_rate_ = 0.0;
};

}  // namespace ntpserver
