// SPDX-License-Identifier: MIT
// The usual rate of the host's clock against its raw oscillator, learnt
// over segments of at least 4 s, each of which moves the estimate by its
// share of an hour. A slew of a few minutes hardly moves it, so a sync in
// the middle of one does not take the slew for the clock's normal rate,
// while the slow changes of a host's frequency are followed. It starts at
// 0, the raw oscillator's own rate. Pure: the library keeps one instance,
// fed by every thread that reads the clocks anyway (ntp.h).
#pragma once

#include <cstdint>

#include "sync_state.h"

namespace ntpserver {

class SlewRate {
 public:
  static constexpr std::int64_t kSegmentNs = 4'000'000'000;
  static constexpr double kHorizonNs = 3600e9;

  // One reading; a reading at least a segment after the last mark closes
  // that segment and moves the estimate. Earlier readings change nothing.
  void note(const ClockReading& now);
  // 0.0001: the clock runs 100 ppm fast against the raw oscillator.
  double rate() const { return rate_; }
  // The raw time before which a reading closes no segment.
  std::int64_t due_raw_ns() const { return marked_ ? mark_.raw_ns + kSegmentNs : INT64_MIN; }

 private:
  ClockReading mark_{};  // where the current segment began
  bool marked_ = false;
  double rate_ = 0.0;
};

}  // namespace ntpserver
