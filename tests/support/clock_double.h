// SPDX-License-Identifier: MIT
// Moves the clocks of this process's library alone, through its clock
// seam: steps move the real-time clock, slews move the real-time and the
// steady clock together at a rate against the raw oscillator, which they
// never move, as on a real host; a drift or a wander is the oscillator's
// own error and moves all three alike. The kernel says nothing disciplines
// the clocks unless told to. The test's own readings (and the responder's)
// stay on the system's clock, which is the truth. Only for tests linked with
// the library's internals.
#pragma once

#include <chrono>
#include <cstdint>

#include "clock.h"

namespace ntptest {

class ClockDouble {
 public:
  // Installs itself in the library; `shift_sec` moves all three clocks from
  // the start, as if the machine's clock simply read that much later.
  explicit ClockDouble(double shift_sec = 0.0);
  ~ClockDouble();  // puts the system's clocks back
  ClockDouble(const ClockDouble&) = delete;
  ClockDouble& operator=(const ClockDouble&) = delete;

  // The real-time clock alone jumps by `seconds`.
  void step(double seconds);
  // From now on the real-time and steady clocks gain `rate` seconds per
  // second of the raw oscillator (0.0005: 500 ppm fast); 0 ends the slew.
  void slew(double rate);
  // From now on all three clocks, the raw one too, gain `rate` seconds per
  // second of true time (0.0008: an oscillator 800 ppm fast); 0 ends it.
  void drift(double rate);
  // From now on the oscillator's rate also swings by `amplitude` s/s along
  // a sine of period `period_sec`, from 0 and rising: an oscillator whose
  // temperature comes and goes. Its shift is a function of time, so readings
  // stay monotonic; it adds to any drift. An amplitude of 0 ends it.
  void wander(double amplitude, double period_sec);
  // What the kernel says of the library's clocks from now on, whatever they
  // really do (the default: nothing disciplines them).
  void kernel_says(const ntpserver::KernelClock& claim);
  // From now on every reading of the library's clocks takes this long, as
  // on a machine too busy to give the library its turn; 0 ends it.
  void delay_reads(std::chrono::microseconds each);
  // From now on every precise reading of the real-time clock takes this
  // long besides, as when the thread is descheduled just as it reads it,
  // between the clocks it reads together (the coarse real-time clock and
  // the kernel stamps stay as quick as the rest); 0 ends it.
  void delay_real_time_reads(std::chrono::microseconds each);
  // How far the library's real-time clock is ahead of the system's now.
  double real_offset_sec() const;
};

}  // namespace ntptest
