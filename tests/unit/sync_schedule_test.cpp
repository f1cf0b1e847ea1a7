// SPDX-License-Identifier: MIT
// When the next sync attempt comes, on fake times: the due clock (whole
// seconds, which a step of the host clock moves) and the step-free clock
// (which the 2 s spacing is kept on) are set apart for each moment.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sync_rules.h"

namespace ntpserver {
namespace {

// One moment of a scenario: the two clocks, what happens, and whether an
// attempt starts then.
// `burst`: a sync at this moment asks for a burst for the upstream `key`.
enum class Op { look, ask_soon, forget_soon, burst };
struct Moment {
  std::uint64_t due_clock;  // s
  double steady;            // s
  Op op;
  bool attempts;
  std::uint64_t key = 0;
};

struct Scenario {
  const char* name;
  int interval;
  bool stepped_results;  // every attempt ends spoiled by a step
  std::vector<Moment> moments;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class Schedule : public ::testing::TestWithParam<Scenario> {};

TEST_P(Schedule, AttemptsComeWhenTheyAreDueAndNeverWithin2s) {
  const Scenario& sc = GetParam();
  SyncSchedule schedule;
  int i = 0;
  for (const Moment& m : sc.moments) {
    const auto steady_ns = static_cast<std::int64_t>(m.steady * 1e9);
    if (m.op == Op::ask_soon) schedule.ask_soon();
    if (m.op == Op::forget_soon) schedule.forget_soon();
    if (m.op == Op::burst) schedule.burst(steady_ns, m.key);
    const bool now = schedule.attempt_now(m.due_clock, steady_ns);
    EXPECT_EQ(now, m.attempts) << "moment " << i << " (due clock " << m.due_clock
                               << " s, steady " << m.steady << " s)";
    if (now) {
      schedule.start(m.due_clock, steady_ns);
      schedule.finish(m.due_clock, static_cast<std::uint64_t>(sc.interval), sc.stepped_results);
    }
    ++i;
  }
}

const Scenario kScenarios[] = {
    {"first_at_once_then_one_interval_later", 64, false,
     {{1000, 0, Op::look, true},
      {1001, 1, Op::look, false},
      {1063, 63, Op::look, false},
      {1064, 64, Op::look, true},
      {1065, 65, Op::look, false}}},
    {"a_step_asks_at_once_once_spaced", 64, false,
     {{1000, 0, Op::look, true},
      {1001, 1, Op::ask_soon, false},  // within 2 s of the last attempt
      {1001, 1.99, Op::look, false},
      {1002, 2.0, Op::look, true},
      {1003, 3, Op::look, false}}},  // asked once, answered once
    {"a_spoiled_measurement_is_taken_again_2s_later", 64, true,
     {{1000, 0, Op::look, true}, {1001, 1.5, Op::look, false}, {1002, 2.0, Op::look, true}}},
    // A forward step past the due time makes the attempt due at once;
    // stepped again and again, the attempts still keep 2 s apart.
    {"forward_steps_past_the_due_time_keep_the_spacing", 16, false,
     {{1000, 0, Op::look, true},
      {1100, 0.3, Op::look, false},
      {1200, 0.6, Op::look, false},
      {1300, 1.9, Op::look, false},
      {1400, 2.0, Op::look, true},
      {1500, 2.3, Op::look, false},
      {1600, 4.0, Op::look, true}}},
    {"a_backward_step_moves_the_due_time_with_the_clock", 64, false,
     {{1000, 0, Op::look, true},
      {900, 10, Op::look, false},
      {1063, 173, Op::look, false},
      {1064, 174, Op::look, true}}},
    {"without_an_upstream_what_was_asked_is_forgotten", 64, false,
     {{1000, 0, Op::look, true},
      {1001, 1, Op::ask_soon, false},
      {1001, 1.5, Op::forget_soon, false},
      {1003, 3, Op::look, false},
      {1064, 64, Op::look, true}}},
    // A sync that starts the model of the oscillator asks for three more,
    // as soon as the spacing allows, then the interval runs from the last.
    {"a_burst_is_three_more_2s_apart_then_the_interval", 64, false,
     {{1000, 0, Op::look, true},
      {1000, 0.1, Op::burst, false, 1},
      {1002, 2.05, Op::look, false},  // 2 s after the sync that asked
      {1002, 2.15, Op::look, true},
      {1004, 4.1, Op::look, false},
      {1004, 4.2, Op::look, true},
      {1006, 6.3, Op::look, true},
      {1008, 8.4, Op::look, false},
      {1069, 69, Op::look, false},
      {1070, 70, Op::look, true}}},
    // Asked again before an attempt was due, it is not granted: a model that
    // keeps breaking costs the upstream at most one burst per interval.
    {"one_burst_between_two_attempts_that_were_due", 16, false,
     {{1000, 0, Op::look, true},
      {1000, 0.1, Op::burst, false, 1},
      {1002, 2.15, Op::look, true},
      {1002, 2.2, Op::burst, false, 1},
      {1004, 4.3, Op::look, true},
      {1006, 6.4, Op::look, true},
      {1008, 8.5, Op::burst, false, 1},
      {1011, 11.0, Op::look, false},
      {1022, 22.1, Op::look, true},
      {1022, 22.2, Op::burst, false, 1},
      {1024, 24.3, Op::look, true}}},
    // A new upstream has its own burst at once, whatever the old one's did.
    {"a_new_upstream_bursts_at_once", 64, false,
     {{1000, 0, Op::look, true},
      {1000, 0.1, Op::burst, false, 1},
      {1002, 2.1, Op::look, true},
      {1003, 3.0, Op::burst, false, 2},
      {1005, 5.0, Op::look, true},
      {1007, 7.0, Op::look, true},
      {1009, 9.0, Op::look, true},
      {1011, 11.0, Op::look, false}}},
    // The first attempt of a schedule still comes at once, whatever burst
    // another sync asked for before it.
    {"the_first_attempt_comes_at_once_after_a_burst_was_asked", 64, false,
     {{1000, 0, Op::burst, true, 1}, {1001, 1.0, Op::look, false}, {1002, 2.0, Op::look, true}}},
};

INSTANTIATE_TEST_SUITE_P(Table, Schedule, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ntpserver
