// SPDX-License-Identifier: MIT
// Receive stamps of datagrams still queued across a step of the host
// clock: carried onto the new clock where they surely come from before the
// step, left alone where they surely come from after it, and given up where
// a forward step leaves it open (they would seem to have arrived before
// they did).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "stamps.h"
#include "timestamp.h"

namespace ntpserver {
namespace {

constexpr NtpTime kBase{3976543210ULL, 0};

NtpTime at(double sec) {
  return ntp_shift(kBase, static_cast<std::int64_t>(sec * 4294967296.0));
}

double seconds(NtpTime t) { return fixed_to_sec(ntp_difference(t, kBase)); }

// The server read the clocks at 10 s (old clock) and again 1 ms later,
// after a step (new clock), and takes the datagram after that.
struct Case {
  const char* name;
  double step;
  double stamp;
  std::optional<double> repaired;  // nothing: no receive time can be told
};

TEST(StampRepair, AcrossOneStep) {
  const Case cases[] = {
      // +2 s between the readings at 10.000 (old) and 12.001 (new).
      // (Moved by the most the step may have been: 2 s and twice the 100 ns
      // the readings leave unknown.)
      {"forward: a stamp from before it", 2.0, 9.5, 11.5000002},
      {"forward: a stamp from just before the first reading", 2.0, 9.999, 11.9990002},
      {"forward: a stamp of the new clock", 2.0, 12.0005, 12.0005},
      // +30 us, the readings 1 ms apart: a stamp between them may be of
      // either clock.
      {"small forward: surely before", 30e-6, 9.9, 9.9000302},
      {"small forward: either side", 30e-6, 10.0005, std::nullopt},
      {"small forward: surely after", 30e-6, 10.00101, 10.00101},
      // -2 s: a stamp of the old clock reads later than it should, which
      // only makes the request seem to have waited longer; one later than
      // the current clock is surely old, and moved back.
      {"backward: a stamp later than the current clock", -2.0, 9.5, 7.5},
      {"backward: a stamp within the current clock is left as it is", -2.0, 8.0, 8.0},
      {"backward: a stamp of the new clock", -2.0, 8.0008, 8.0008},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StampRepair repair;
    const NtpTime before = at(10.0);
    const NtpTime after = at(10.001 + c.step);
    repair.stepped(before, after, static_cast<std::int64_t>(c.step * 1e9), 100);
    const std::optional<NtpTime> got = repair.on_current_clock(at(c.stamp), after);
    ASSERT_EQ(got.has_value(), c.repaired.has_value());
    if (got) {
      EXPECT_NEAR(seconds(*got), *c.repaired, 1e-8);
    }
  }
}

TEST(StampRepair, NothingToRepairUntilAStepAndOnceTheQueueRanEmpty) {
  StampRepair repair;
  EXPECT_EQ(repair.on_current_clock(at(9.0), at(10.0)), at(9.0));
  const std::uint64_t before_the_step = repair.steps_seen();
  repair.stepped(at(10.0), at(12.001), 2'000'000'000, 100);
  EXPECT_NE(repair.on_current_clock(at(9.0), at(12.002)), at(9.0));
  // A receive that began before the step was seen says nothing of what
  // came after it and before the step; one that began after it does.
  repair.queue_empty(before_the_step);
  EXPECT_NE(repair.on_current_clock(at(9.0), at(12.002)), at(9.0));
  repair.queue_empty(repair.steps_seen());
  EXPECT_EQ(repair.on_current_clock(at(9.0), at(12.002)), at(9.0));
}

// Two steps while the queue never ran empty: only a stamp surely after the
// newest is still a receive time.
TEST(StampRepair, AfterTwoStepsOnlyWhatSurelyCameAfterBoth) {
  StampRepair repair;
  repair.stepped(at(10.0), at(12.001), 2'000'000'000, 100);
  repair.stepped(at(12.5), at(15.501), 3'000'000'000, 100);
  EXPECT_EQ(repair.on_current_clock(at(9.0), at(15.6)), std::nullopt);
  EXPECT_EQ(repair.on_current_clock(at(12.2), at(15.6)), std::nullopt);
  EXPECT_EQ(repair.on_current_clock(at(15.55), at(15.6)), at(15.55));
  StampRepair back;
  back.stepped(at(10.0), at(12.001), 2'000'000'000, 100);
  back.stepped(at(12.5), at(10.501), -2'000'000'000, 100);
  EXPECT_EQ(back.on_current_clock(at(10.5), at(10.6)), std::nullopt);
}

}  // namespace
}  // namespace ntpserver
