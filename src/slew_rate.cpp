// SPDX-License-Identifier: MIT
#include "slew_rate.h"

namespace ntpserver {

void SlewRate::note(const ClockReading& now) {
  if (now.raw_ns < due_raw_ns()) return;
  if (marked_) {
    const double share = static_cast<double>(now.raw_ns - mark_.raw_ns) / kHorizonNs;
    rate_ += (rate_between(mark_, now) - rate_) * (share < 1.0 ? share : 1.0);
  }
  mark_ = now;
  marked_ = true;
}

void RecentSlew::note(const ClockReading& now) {
  if (!marked_) {
    mark_ = now;
    marked_ = true;
    return;
  }
  const std::int64_t span = now.raw_ns - mark_.raw_ns;
  if (span < kSpanNs) return;
  const double unsure =
      static_cast<double>(mark_.width_ns + now.width_ns) / 2.0 / static_cast<double>(span);
  if (unsure <= kMostUnsure) {
    rate_ = rate_between(mark_, now);
    unsure_ = unsure;
    mark_ = now;
  } else if (now.width_ns < mark_.width_ns &&
             static_cast<double>(mark_.width_ns) > kMostUnsure * static_cast<double>(span)) {
    mark_ = now;
  }
}

}  // namespace ntpserver
