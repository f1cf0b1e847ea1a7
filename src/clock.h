// The library's one way of reading the host's real-time clock. Everything
// that decides what a time means (conversions, the header) is pure and
// takes the reading as an argument.
#pragma once

#include "timestamp.h"

namespace ntpserver {

// One reading of the real-time clock, as NTP time.
NtpTime read_clock();

}  // namespace ntpserver
