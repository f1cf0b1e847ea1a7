// SPDX-License-Identifier: MIT
#include "stamps.h"

namespace ntpserver {

void StampRepair::stepped(NtpTime before, NtpTime after, std::int64_t stepped_ns,
                          std::int64_t unsure_ns) {
  before_ = before;
  after_ = after;
  stepped_ = fixed_from_ns(stepped_ns);
  unsure_ = fixed_from_ns(unsure_ns < 0 ? 0 : unsure_ns, true);
  if (steps_ < 2) ++steps_;
  ++seen_;
}

std::optional<NtpTime> StampRepair::on_current_clock(NtpTime stamp, NtpTime now) const {
  if (steps_ == 0) return stamp;
  const __int128 t = ntp_fixed(stamp);
  if (stepped_ > 0) {
    // The step came between `before` and `after` - stepped on the old
    // clock, between `before` + stepped and `after` on the new one.
    if (t > ntp_fixed(after_) - stepped_ + unsure_) return stamp;  // surely after it
    if (steps_ > 1 || t >= ntp_fixed(before_) + stepped_ - unsure_) return std::nullopt;
    // Surely before it: moved by as much as the step may have been, so that
    // the request never seems to have come sooner than it did.
    return ntp_shift(stamp, stepped_ + 2 * unsure_);
  }
  if (steps_ > 1) return std::nullopt;
  // A stamp of the clock before a backward step reads later than it should,
  // which only makes the request seem to have waited longer: left as it
  // is, unless it is later than any stamp of the new clock can be.
  if (t <= ntp_fixed(now) + unsure_) return stamp;
  return ntp_shift(stamp, stepped_);
}

}  // namespace ntpserver
