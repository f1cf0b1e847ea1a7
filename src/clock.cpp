// SPDX-License-Identifier: MIT
#include "clock.h"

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

std::int64_t ns_of(const timespec& ts) {
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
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
    // The raw reading sits inside the bracket too, and the real-time one
    // last in it, so that a send right after is as close to it as can be.
    const std::int64_t before = ns_of(read_raw(CLOCK_MONOTONIC));
    const std::int64_t raw = ns_of(read_raw(CLOCK_MONOTONIC_RAW));
    const timespec real = read_raw(CLOCK_REALTIME);
    const std::int64_t after = ns_of(read_raw(CLOCK_MONOTONIC));
    const std::int64_t width = after >= before ? after - before : before - after;
    if (i == 0 || width < best.width_ns) {
      best = ClockReading{ntp_from_timespec(real), before + (after - before) / 2, raw, width};
    }
    if (width <= kWideBracketNs) break;
  }
  return best;
}

void use_clock_source(const ClockSource* source) {
  g_clock_source.store(source, std::memory_order_release);
}

}  // namespace ntpserver
