// SPDX-License-Identifier: MIT
// The seqlock hands back exactly the value stored, whatever its size, and
// the sync picture comes back from the state whole: every field set to a
// value of its own, so a field the copy missed would read back as before.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "ntp.h"
#include "seqlock.h"

namespace ntpserver {
namespace {

// 13 bytes: not a whole number of the lock's words.
struct Odd {
  std::uint8_t bytes[13] = {};
  friend bool operator==(const Odd&, const Odd&) = default;
};

TEST(SeqLock, ReadsBackWhatWasStoredAndStartsEmpty) {
  SeqLock<Odd> lock;
  EXPECT_EQ(lock.load(), Odd{});
  Odd v;
  for (int i = 0; i < 13; ++i) v.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  {
    SeqLock<Odd>::Writer w(lock);
    EXPECT_EQ(w.current(), Odd{});
    w.store(v);
    EXPECT_EQ(w.current(), v);
  }
  EXPECT_EQ(lock.load(), v);
}

TEST(SeqLock, AWriterThatStoresNothingChangesNothing) {
  SeqLock<Odd> lock;
  Odd v;
  v.bytes[12] = 7;
  { SeqLock<Odd>::Writer(lock).store(v); }
  { SeqLock<Odd>::Writer w(lock); }
  EXPECT_EQ(lock.load(), v);
}

// Every field of the picture distinct from its default and from the
// others.
SyncSnapshot every_field_set() {
  SyncSnapshot s;
  s.synced = true;
  s.offset_frac = -0x1122334455667788LL;
  s.up_delay_frac = 0x0102030405060708LL;
  s.up_stratum = 3;
  const std::uint8_t refid[4] = {11, 12, 13, 14};
  std::memcpy(s.up_refid, refid, 4);
  s.up_leap = 2;
  s.up_root_delay = 0x00050006;
  s.up_root_disp = 0x00070008;
  s.up_precision = -23;
  s.leap_until = 3900000001ULL;
  s.last_sync = NtpTime{3900000002ULL, 0x9ABCDEF0};
  s.sync_clocks = ClockReading{NtpTime{3900000003ULL, 0x0FEDCBA9}, 123456789012LL, 123456000001LL,
                               4321};
  s.sync_rate = 3.25e-5;
  return s;
}

TEST(SyncPicture, EveryFieldComesBackFromTheState) {
  const SyncSnapshot s = every_field_set();
  ASSERT_FALSE(s == SyncSnapshot{});
  ASSERT_TRUE(publish_sync(s, up_generation()));
  EXPECT_TRUE(read_sync_state() == s);
}

}  // namespace
}  // namespace ntpserver
