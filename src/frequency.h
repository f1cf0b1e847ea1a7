// SPDX-License-Identifier: MIT
// The rate of the host's oscillator against the upstream, from the syncs.
// A host whose clock nothing disciplines runs at its crystal's own rate,
// tens of ppm off; between two syncs the served time would move away from
// the upstream's at that rate. Each good sync is a point: the raw clock's
// time in the middle of its round trip, and the upstream's time then, good
// to half the round trip. The rate is the slope of those points, fitted by
// weighted least squares over the last hour's syncs, and it comes with a
// bound of its error that holds however each point's error falls within
// its own bound. Pure: the library keeps one fit, which only a sync that
// stores its picture changes, and drops it when the host clock was stepped,
// the sync withdrawn or the upstream changed (ntp.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "timestamp.h"

namespace ntpserver {

struct SyncPoint {
  std::int64_t raw_ns = 0;  // the raw clock at the middle of the round trip
  NtpTime upstream{};       // the upstream's time then
  double bound_sec = 0.0;   // how far `upstream` may be off, > 0
};

// The rate a picture serves with, and how far off it may be (both in
// seconds per second of the raw clock).
struct ServedRate {
  double rate = 0.0;
  double bound = 0.0;
};

// What is assumed of the oscillator before the syncs tell: its rate
// against the true time, how far off that usually is (the width that
// weighs the prior against a measured rate), and how far off it may be at
// most, which the bound of a reply must carry beyond the frequency error
// every clock is allowed.
struct RatePrior {
  double rate = 0.0;
  double width = 0.0;
  double charge = 0.0;
};

// A slope beyond this is no estimate, and the prior of a host whose kernel
// says nothing of its clock.
inline constexpr double kMaxRate = 1e-3;

// The prior for a host whose kernel keeps its clock disciplined, with the
// kernel's frequency correction of the steady clock against the raw one
// (the rate of the host's real-time clock, which tracks the true time,
// against the oscillator), or whose kernel says nothing of it.
RatePrior disciplined_prior(double kernel_rate);
RatePrior undisciplined_prior();

// A point from one measurement: the raw clock at the request's send and at
// the reply's arrival, the upstream's receive and transmit times (in the
// era of the request), the round trip less the upstream's own time, the
// upstream's precision, and what the pairings of readings leave unknown.
SyncPoint sync_point(std::int64_t sent_raw_ns, std::int64_t arrival_raw_ns, NtpTime t2,
                     NtpTime t3, std::int64_t delay_frac, int up_precision,
                     std::int64_t unsure_ns);

class FrequencyFit {
 public:
  static constexpr std::size_t kCapacity = 32;
  static constexpr std::int64_t kWindowNs = 3600LL * 1'000'000'000;

  void clear() { count_ = 0; }
  // Adds a point; points older than the window before the newest go, all
  // but the two newest, and the oldest when the fit is full.
  void add(const SyncPoint& p);
  std::size_t size() const { return count_; }

  // The fitted rate and the bound of its error; none from fewer than two
  // points, from points that are all at one time, or beyond kMaxRate.
  struct Estimate {
    bool known = false;
    double rate = 0.0;
    double bound = 0.0;
  };
  Estimate estimate() const;

 private:
  SyncPoint points_[kCapacity];  // oldest first
  std::size_t count_ = 0;
};

// The rate to serve with: the estimate and the prior, each weighed by how
// well it is known. A well-measured rate is used as it is, a poor one (two
// syncs over a jittery path) is drawn toward the prior, and without an
// estimate the prior alone holds. Whatever the weights, the bound is their
// share of each one's bound, so it holds.
ServedRate choose_rate(const FrequencyFit::Estimate& estimate, const RatePrior& prior);

}  // namespace ntpserver
