// SPDX-License-Identifier: MIT
#include "clock_double.h"

#include <time.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

namespace ntptest {

namespace {

using ntpserver::ns_from_timespec;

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
  return ns_from_timespec(ts);
}

// The double's state: the library's clocks are the system's plus these.
std::mutex g_mutex;
std::int64_t g_shift_ns = 0;      // all three clocks
std::int64_t g_step_ns = 0;       // the real-time clock alone
// The steps so far: from the system's real time `at`, the real-time clock
// had been stepped by `total` in all. A kernel stamp keeps the step of its
// own moment, as on a real host: a datagram queued before a step has a
// stamp of the old clock.
struct Stepped {
  std::int64_t at;
  std::int64_t total;
};
std::vector<Stepped> g_steps;

std::int64_t step_at(std::int64_t system_real_ns) {
  std::int64_t total = 0;
  for (const Stepped& s : g_steps) {
    if (s.at <= system_real_ns) total = s.total;
  }
  return total;
}
std::int64_t g_slewed_ns = 0;     // real-time and steady, by slews that ended
double g_rate = 0.0;              // the slew now running
std::int64_t g_slew_from_raw = 0;  // system raw time it began
std::int64_t g_drifted_ns = 0;     // all three clocks, by drifts that ended
double g_drift = 0.0;              // the oscillator's error now
std::int64_t g_drift_from_raw = 0;
std::int64_t g_wandered_ns = 0;    // all three clocks, by wanders that ended
double g_wander_amplitude = 0.0;   // the wander now running
double g_wander_period_ns = 1.0;
std::int64_t g_wander_from_raw = 0;
ntpserver::KernelClock g_kernel{};  // what the kernel says

std::int64_t slewed_at(std::int64_t raw) {
  return g_slewed_ns + static_cast<std::int64_t>(std::llround(g_rate * static_cast<double>(raw - g_slew_from_raw)));
}

// The integral of amplitude × sin(2π t / period) from its start.
std::int64_t wandered_at(std::int64_t raw) {
  const double phase = 2 * std::numbers::pi * static_cast<double>(raw - g_wander_from_raw) /
                       g_wander_period_ns;
  return g_wandered_ns + static_cast<std::int64_t>(std::llround(
                             g_wander_amplitude * g_wander_period_ns / (2 * std::numbers::pi) *
                             (1 - std::cos(phase))));
}

std::int64_t drifted_at(std::int64_t raw) {
  return g_drifted_ns +
         static_cast<std::int64_t>(std::llround(g_drift * static_cast<double>(raw - g_drift_from_raw))) +
         wandered_at(raw);
}

std::atomic<std::int64_t> g_read_delay_us{0};
std::atomic<std::int64_t> g_real_time_delay_us{0};

void delay_if_asked(clockid_t clock) {
  std::int64_t us = g_read_delay_us.load(std::memory_order_relaxed);
  if (clock == CLOCK_REALTIME) us += g_real_time_delay_us.load(std::memory_order_relaxed);
  if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

timespec read(clockid_t clock) {
  delay_if_asked(clock);
  std::lock_guard lock(g_mutex);
  const std::int64_t raw = system_ns(CLOCK_MONOTONIC_RAW);
  const std::int64_t all = g_shift_ns + drifted_at(raw);
  switch (clock) {
    case CLOCK_MONOTONIC_RAW: return timespec_of(raw + all);
    case CLOCK_MONOTONIC:
      return timespec_of(system_ns(CLOCK_MONOTONIC) + all + slewed_at(raw));
    default:
      return timespec_of(system_ns(CLOCK_REALTIME) + all + g_step_ns + slewed_at(raw));
  }
}

timespec stamp(const timespec& kernel) {
  std::lock_guard lock(g_mutex);
  const std::int64_t raw = system_ns(CLOCK_MONOTONIC_RAW);
  const std::int64_t kernel_ns = ns_from_timespec(kernel);
  return timespec_of(kernel_ns + g_shift_ns + drifted_at(raw) + step_at(kernel_ns) + slewed_at(raw));
}

ntpserver::KernelClock kernel() {
  std::lock_guard lock(g_mutex);
  return g_kernel;
}

const ntpserver::ClockSource kSource{read, stamp, kernel};

}  // namespace

ClockDouble::ClockDouble(double shift_sec) {
  {
    std::lock_guard lock(g_mutex);
    g_shift_ns = static_cast<std::int64_t>(std::llround(shift_sec * 1e9));
    g_step_ns = g_slewed_ns = g_drifted_ns = g_wandered_ns = 0;
    g_steps.clear();
    g_rate = g_drift = g_wander_amplitude = 0.0;
    g_slew_from_raw = g_drift_from_raw = g_wander_from_raw = system_ns(CLOCK_MONOTONIC_RAW);
    g_kernel = ntpserver::KernelClock{};
  }
  ntpserver::use_clock_source(&kSource);
}

ClockDouble::~ClockDouble() {
  ntpserver::use_clock_source(nullptr);
  g_read_delay_us.store(0, std::memory_order_relaxed);
  g_real_time_delay_us.store(0, std::memory_order_relaxed);
}

void ClockDouble::step(double seconds) {
  std::lock_guard lock(g_mutex);
  g_step_ns += static_cast<std::int64_t>(std::llround(seconds * 1e9));
  g_steps.push_back(Stepped{system_ns(CLOCK_REALTIME), g_step_ns});
}

void ClockDouble::slew(double rate) {
  std::lock_guard lock(g_mutex);
  const std::int64_t raw = system_ns(CLOCK_MONOTONIC_RAW);
  g_slewed_ns = slewed_at(raw);
  g_rate = rate;
  g_slew_from_raw = raw;
}

void ClockDouble::delay_reads(std::chrono::microseconds each) {
  g_read_delay_us.store(each.count(), std::memory_order_relaxed);
}

void ClockDouble::delay_real_time_reads(std::chrono::microseconds each) {
  g_real_time_delay_us.store(each.count(), std::memory_order_relaxed);
}

void ClockDouble::drift(double rate) {
  std::lock_guard lock(g_mutex);
  const std::int64_t raw = system_ns(CLOCK_MONOTONIC_RAW);
  g_drifted_ns = drifted_at(raw) - wandered_at(raw);
  g_drift = rate;
  g_drift_from_raw = raw;
}

void ClockDouble::wander(double amplitude, double period_sec) {
  std::lock_guard lock(g_mutex);
  const std::int64_t raw = system_ns(CLOCK_MONOTONIC_RAW);
  g_wandered_ns = wandered_at(raw);
  g_wander_amplitude = amplitude;
  g_wander_period_ns = period_sec * 1e9;
  g_wander_from_raw = raw;
}

void ClockDouble::kernel_says(const ntpserver::KernelClock& claim) {
  std::lock_guard lock(g_mutex);
  g_kernel = claim;
}

double ClockDouble::real_offset_sec() const {
  std::lock_guard lock(g_mutex);
  const std::int64_t raw = system_ns(CLOCK_MONOTONIC_RAW);
  return static_cast<double>(g_shift_ns + drifted_at(raw) + g_step_ns + slewed_at(raw)) / 1e9;
}

}  // namespace ntptest
