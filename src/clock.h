// SPDX-License-Identifier: MIT
// The library's readings of the host's clocks. Every time the library takes
// comes from here: the real-time clock, the kernel's stamps of it, and the
// two clocks that steps never move, which tell when it was stepped or its
// rate changed. Everything that decides what a reading means is pure and
// takes the reading as an argument (sync_state.h, packet.h).
#pragma once

#include <time.h>

#include "sync_state.h"
#include "timestamp.h"

namespace ntpserver {

// One reading of the real-time clock, as NTP time.
NtpTime read_clock();

// A kernel stamp of the real-time clock (SO_TIMESTAMPNS), as NTP time.
NtpTime kernel_stamp(const timespec& stamp);

// The three clocks read together (see ClockReading). The real-time reading,
// then the raw one, sit between two readings of the steady clock; when a
// preemption widened that bracket, the reading is retried a few times and
// the narrowest kept, its width recorded so that no judgement mistakes the
// delay for a step.
ClockReading read_clocks();

// The raw clock alone, and the real-time clock to the kernel's tick (cheap,
// and enough to notice a suspend or a step): what a synchronised reply
// reads right before its send.
std::int64_t read_raw_ns();
NtpTime read_coarse_clock();

// What the kernel says of the host's clock (read-only: modes 0): whether
// something disciplines it (synchronised, with a small maximum error),
// and the frequency correction it applies to the steady clock against the
// raw one. Anything it cannot tell counts as undisciplined.
struct KernelClock {
  bool disciplined = false;
  double rate = 0.0;
};
KernelClock read_kernel_clock();

// Where the readings come from: the system's clocks, or a test double that
// moves this process's clocks alone. `read` is clock_gettime for
// CLOCK_REALTIME, CLOCK_MONOTONIC and CLOCK_MONOTONIC_RAW; `stamp` turns a
// kernel stamp of the system's real-time clock into one of the source's;
// `kernel` says what the kernel would say of the source's clock (none: a
// clock that nothing disciplines).
struct ClockSource {
  timespec (*read)(clockid_t clock);
  timespec (*stamp)(const timespec& kernel);
  KernelClock (*kernel)();
};
// Null puts the system's clocks back. The source must outlive its use.
void use_clock_source(const ClockSource* source);

}  // namespace ntpserver
