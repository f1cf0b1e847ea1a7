// SPDX-License-Identifier: MIT
// The rules of the sync schedule, as values: the stored interval, when an
// attempt is due, the spacing of attempts, and the stale rule. Pure, so the
// library's sync thread and ntpserve's own driver follow the same ones.
#pragma once

#include <cstdint>

namespace ntpserver {

// True when a failed attempt at `now` comes more than ten intervals after
// the last good sync. Unsigned whole seconds: a clock stepped back past the
// last sync wraps to a huge difference.
constexpr bool sync_is_stale(std::uint64_t now, std::uint64_t last_sync, int interval) {
  return last_sync != 0 &&
         now - last_sync > 10u * static_cast<std::uint64_t>(static_cast<std::uint32_t>(interval));
}

// The stored interval for a requested one.
constexpr int clamp_interval(int requested) {
  if (requested <= 0) return 64;
  if (requested < 16) return 16;
  if (requested > 3600) return 3600;
  return requested;
}

// When to make the next attempt. The first comes at once and each next one
// an interval after the last ends, on the clock the caller keeps the due
// time on and in its units (the library's sync thread: whole seconds of the
// real-time clock, compared unsigned). A step of the host clock, a
// withdrawn sync or a measurement that a step spoiled asks for one sooner.
// No two attempts ever come within 2 s of each other on the step-free
// clock, due or not: a clock stepped again and again, forward past the due
// time or anywhere else, cannot turn the syncs into a flood of requests to
// the upstream. A sync that starts or breaks the model of the oscillator
// asks for a burst: up to kBurst more attempts, spaced as ever, so that its
// rate is measured over seconds rather than an interval; at most one burst
// between two attempts that were due.
class SyncSchedule {
 public:
  static constexpr std::int64_t kSpacingNs = 2'000'000'000;
  static constexpr int kBurst = 3;

  // Whether to attempt now, at `now` on the due clock and `steady_ns` on
  // the step-free one.
  bool attempt_now(std::uint64_t now, std::int64_t steady_ns) const {
    return spaced(steady_ns) && (soon_ || extras_ > 0 || now >= due_);
  }
  std::uint64_t due() const { return due_; }
  // The step-free time from which the spacing allows an attempt.
  std::int64_t spaced_from_ns() const {
    return attempted_ ? last_attempt_ns_ + kSpacingNs : INT64_MIN;
  }
  bool soon() const { return soon_ || extras_ > 0; }

  // An attempt starts at `now` and `steady_ns`.
  void start(std::uint64_t now, std::int64_t steady_ns) {
    attempted_ = true;
    last_attempt_ns_ = steady_ns;
    if (now >= due_) {
      may_burst_ = true;
    } else if (!soon_ && extras_ > 0) {
      --extras_;
    }
    soon_ = false;
  }
  // It ended at `now`: the next one is due `interval` later, or as soon as
  // allowed when a step spoiled this one.
  void finish(std::uint64_t now, std::uint64_t interval, bool stepped) {
    due_ = now + interval;
    soon_ = stepped;
  }
  // A step or a withdrawal: measure again as soon as the spacing allows.
  void ask_soon() { soon_ = true; }
  // A sync at `steady_ns` (this schedule's or another's) asks for a burst
  // for the upstream `key` names; its extra attempts are spaced from that
  // sync too, but a schedule that has made no attempt yet still makes its
  // first at once. A new upstream may have its burst at once.
  void burst(std::int64_t steady_ns, std::uint64_t key) {
    if (attempted_ && steady_ns > last_attempt_ns_) last_attempt_ns_ = steady_ns;
    if (key != burst_key_) {
      burst_key_ = key;
      may_burst_ = true;
      extras_ = 0;
    }
    if (extras_ != 0 || !may_burst_) return;
    extras_ = kBurst;
    may_burst_ = false;
  }
  int extras() const { return extras_; }
  // Nothing to measure (no upstream): what was asked is forgotten, the due
  // time kept.
  void forget_soon() {
    soon_ = false;
    extras_ = 0;
  }

 private:
  bool spaced(std::int64_t steady_ns) const {
    return !attempted_ || steady_ns - last_attempt_ns_ >= kSpacingNs;
  }

  std::uint64_t due_ = 0;  // the first attempt comes at once
  bool soon_ = false;
  bool attempted_ = false;
  std::int64_t last_attempt_ns_ = 0;
  int extras_ = 0;          // burst attempts still to come
  bool may_burst_ = true;   // no burst since the last attempt that was due
  std::uint64_t burst_key_ = 0;
};

}  // namespace ntpserver
