// SPDX-License-Identifier: MIT
#include "clock_double.h"

#include <time.h>

#include <cmath>
#include <mutex>

#include "clock.h"

namespace ntptest {

namespace {

std::int64_t ns_of(const timespec& ts) {
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

timespec timespec_of(std::int64_t ns) {
  std::int64_t sec = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --sec;
  }
  return timespec{static_cast<time_t>(sec), static_cast<long>(rest)};
}

std::int64_t system_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ns_of(ts);
}

// The double's state: the library's clocks are the system's plus these.
std::mutex g_mutex;
std::int64_t g_shift_ns = 0;      // all three clocks
std::int64_t g_step_ns = 0;       // the real-time clock alone
std::int64_t g_slewed_ns = 0;     // real-time and steady, by slews that ended
double g_rate = 0.0;              // the slew now running
std::int64_t g_slew_from_raw = 0;  // system raw time it began

std::int64_t slewed_at(std::int64_t raw) {
  return g_slewed_ns + static_cast<std::int64_t>(std::llround(g_rate * static_cast<double>(raw - g_slew_from_raw)));
}

timespec read(clockid_t clock) {
  std::lock_guard lock(g_mutex);
  const std::int64_t raw = system_ns(CLOCK_MONOTONIC_RAW);
  switch (clock) {
    case CLOCK_MONOTONIC_RAW: return timespec_of(raw + g_shift_ns);
    case CLOCK_MONOTONIC:
      return timespec_of(system_ns(CLOCK_MONOTONIC) + g_shift_ns + slewed_at(raw));
    default:
      return timespec_of(system_ns(CLOCK_REALTIME) + g_shift_ns + g_step_ns + slewed_at(raw));
  }
}

timespec stamp(const timespec& kernel) {
  std::lock_guard lock(g_mutex);
  return timespec_of(ns_of(kernel) + g_shift_ns + g_step_ns +
                     slewed_at(system_ns(CLOCK_MONOTONIC_RAW)));
}

const ntpserver::ClockSource kSource{read, stamp};

}  // namespace

ClockDouble::ClockDouble(double shift_sec) {
  {
    std::lock_guard lock(g_mutex);
    g_shift_ns = static_cast<std::int64_t>(std::llround(shift_sec * 1e9));
    g_step_ns = g_slewed_ns = 0;
    g_rate = 0.0;
    g_slew_from_raw = system_ns(CLOCK_MONOTONIC_RAW);
  }
  ntpserver::use_clock_source(&kSource);
}

ClockDouble::~ClockDouble() { ntpserver::use_clock_source(nullptr); }

void ClockDouble::step(double seconds) {
  std::lock_guard lock(g_mutex);
  g_step_ns += static_cast<std::int64_t>(std::llround(seconds * 1e9));
}

void ClockDouble::slew(double rate) {
  std::lock_guard lock(g_mutex);
  const std::int64_t raw = system_ns(CLOCK_MONOTONIC_RAW);
  g_slewed_ns = slewed_at(raw);
  g_rate = rate;
  g_slew_from_raw = raw;
}

double ClockDouble::real_offset_sec() const {
  std::lock_guard lock(g_mutex);
  return static_cast<double>(g_shift_ns + g_step_ns + slewed_at(system_ns(CLOCK_MONOTONIC_RAW))) /
         1e9;
}

}  // namespace ntptest
