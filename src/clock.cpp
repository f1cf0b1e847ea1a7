// SPDX-License-Identifier: MIT
#include "clock.h"

#include <sys/timex.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace ntpserver {

namespace {

// Null: the system's clocks, read directly on every path that serves.
std::atomic<const ClockSource*> g_clock_source{nullptr};

timespec read_raw(clockid_t clock) {
  timespec ts{};
  if (const ClockSource* source = g_clock_source.load(std::memory_order_acquire)) {
    return source->read(clock);
  }
  clock_gettime(clock, &ts);
  return ts;
}

// A bracket this wide means the thread was preempted between the readings.
constexpr std::int64_t kWideBracketNs = 100'000;
constexpr int kTries = 4;

}  // namespace

NtpTime read_clock() { return ntp_from_timespec(read_raw(CLOCK_REALTIME)); }

NtpTime kernel_stamp(const timespec& stamp) {
  if (const ClockSource* source = g_clock_source.load(std::memory_order_acquire)) {
    return ntp_from_timespec(source->stamp(stamp));
  }
  return ntp_from_timespec(stamp);
}

ClockReading read_clocks() {
  ClockReading best;
  for (int i = 0; i < kTries; ++i) {
    // The raw reading sits inside the bracket too, after the real-time
    // one: whatever holds the thread up between the two, the real time
    // that a later raw reading is carried to from here is never ahead of
    // the clock, so no receive time that a reply derives from it can claim
    // a request waited longer than it did.
    const std::int64_t before = ns_from_timespec(read_raw(CLOCK_MONOTONIC));
    const timespec real = read_raw(CLOCK_REALTIME);
    const std::int64_t raw = ns_from_timespec(read_raw(CLOCK_MONOTONIC_RAW));
    const std::int64_t after = ns_from_timespec(read_raw(CLOCK_MONOTONIC));
    const std::int64_t width = after >= before ? after - before : before - after;
    if (i == 0 || width < best.width_ns) {
      best = ClockReading{ntp_from_timespec(real), before + (after - before) / 2, raw, width};
    }
    if (width <= kWideBracketNs) break;
  }
  return best;
}

std::int64_t read_raw_ns() { return ns_from_timespec(read_raw(CLOCK_MONOTONIC_RAW)); }

NtpTime read_coarse_clock() { return ntp_from_timespec(read_raw(CLOCK_REALTIME_COARSE)); }

KernelClock read_kernel_clock() {
  if (const ClockSource* source = g_clock_source.load(std::memory_order_acquire)) {
    return source->kernel != nullptr ? source->kernel() : KernelClock{};
  }
  timex tx{};
  tx.modes = 0;  // read only: nothing is set
  if (ntp_adjtime(&tx) < 0) return {};
  KernelClock k;
  // A kernel's maximum error grows by 500 us a second once nothing updates
  // it; within 100 ms, something did, lately.
  constexpr long kSmallMaxErrorUs = 100'000;
  k.disciplined = (tx.status & STA_UNSYNC) == 0 && tx.maxerror <= kSmallMaxErrorUs;
  // The tick (us per 1/USER_HZ s) and the frequency (ppm, 16-bit fraction).
  const long hz = sysconf(_SC_CLK_TCK);
  const double nominal_tick = hz > 0 ? 1e6 / static_cast<double>(hz) : 10000.0;
  k.rate = (static_cast<double>(tx.tick) - nominal_tick) / nominal_tick +
           static_cast<double>(tx.freq) / 65536.0 * 1e-6;
  return k;
}

void use_clock_source(const ClockSource* source) {
  g_clock_source.store(source, std::memory_order_release);
}

}  // namespace ntpserver
