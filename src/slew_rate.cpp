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

}  // namespace ntpserver
