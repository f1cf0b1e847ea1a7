#include "stamps.h"

namespace ntpserver {

void StampRepair::stepped(NtpTime before, NtpTime after, std::int64_t stepped_ns,
                          std::int64_t unsure_ns) {
  if (count_ == kSteps) {
    for (std::size_t i = 1; i < kSteps; ++i) steps_[i - 1] = steps_[i];
    --count_;
  }
  steps_[count_++] = Step{before, after, fixed_from_ns(stepped_ns),
                          fixed_from_ns(unsure_ns < 0 ? 0 : unsure_ns, true)};
}

std::optional<NtpTime> StampRepair::on_current_clock(NtpTime stamp, NtpTime now) const {
  // From the newest step back: a stamp of the clock after a step is of the
  // clock after every older one too.
  for (std::size_t i = count_; i-- > 0;) {
    const Step& s = steps_[i];
    const __int128 t = ntp_fixed(stamp);
    if (s.stepped > 0) {
      // The step came between `before` and `after` - stepped on the old
      // clock, between `before` + stepped and `after` on the new one.
      if (t > ntp_fixed(s.after) - s.stepped + s.unsure) return stamp;  // surely after it
      if (t >= ntp_fixed(s.before) + s.stepped - s.unsure) return std::nullopt;  // either side
      stamp = ntp_shift(stamp, s.stepped);  // surely before it
    } else {
      // A stamp of the old clock is later than it should be, which only
      // makes the request seem to have waited longer: left as it is,
      // unless it is later than any stamp of the new clock can be.
      if (t <= ntp_fixed(now) + s.unsure) return stamp;
      stamp = ntp_shift(stamp, s.stepped);
    }
  }
  return stamp;
}

}  // namespace ntpserver
