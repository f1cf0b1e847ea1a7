// SPDX-License-Identifier: MIT
// The rate of the host's clock against its raw oscillator, from readings
// of both: its usual rate, and its rate of the last tens of milliseconds.
#pragma once

#include <cstdint>

#include "sync_state.h"

namespace ntpserver {

// The usual rate, learnt over segments of at least 4 s, each of which
// moves the estimate by its share of an hour. A slew of a few minutes
// hardly moves it, so a sync in the middle of one does not take the slew
// for the clock's normal rate, while the slow changes of a host's
// frequency are followed. It starts at 0, the raw oscillator's own rate.
// Pure: the library keeps one instance, fed by every thread that reads the
// clocks anyway (ntp.h).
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

// The rate of the steady clock against the raw one over the last tens of
// milliseconds, from one thread's own readings: what carries a kernel's
// receive stamp of the real-time clock over to the raw clock. A reading
// pairs its clocks only to half its bracket's width, which over a span of
// 20 ms is far from nothing when the thread was held up as it read them;
// a span counts only once the pairings leave its rate within kMostUnsure,
// so that such a reading never makes an estimate, and a start too wide for
// the spans to come gives way to a narrower reading. Until the first
// estimate, nothing is known of the rate but that no kernel slews a clock
// faster than its tick's 10 % and its frequency's 500 ppm allow. Pure: the
// server thread keeps one.
class RecentSlew {
 public:
  static constexpr std::int64_t kSpanNs = 20'000'000;
  static constexpr double kMostUnsure = 20e-6;
  static constexpr double kFastestSlew = 0.1005;

  void note(const ClockReading& now);
  // 0.0001: the steady clock lately ran 100 ppm fast against the raw one.
  double rate() const { return rate_; }
  // How far rate() may be off, as far as the pairings of its readings tell.
  double unsure() const { return unsure_; }

 private:
  ClockReading mark_{};
  bool marked_ = false;
  double rate_ = 0.0;
  double unsure_ = kFastestSlew;
};

}  // namespace ntpserver
