// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "ntp.h"

namespace ntpserver {
namespace {

// Two whole pictures of the sync state, the way a good sync and a cleared
// upstream leave it.
void write_synced() {
  SyncSnapshot s;
  s.up_stratum = 3;
  const std::uint8_t refid[4] = {192, 0, 2, 1};
  std::memcpy(s.up_refid, refid, 4);
  s.offset_frac = 3 * kFixedOneSecond / 2;
  s.up_delay_frac = kFixedOneSecond / 4000;
  s.up_leap = 1;
  s.up_root_delay = 0x00010000;
  s.synced = true;
  s.last_sync = NtpTime{4000000000ULL, 0x80000000};
  ASSERT_TRUE(publish_sync(s, up_generation()));
}

void write_cleared() { ASSERT_TRUE(publish_sync(SyncSnapshot{}, up_generation())); }

bool is_synced_picture(const SyncSnapshot& s) {
  return s.synced == 1 && s.up_stratum == 3 && s.offset_frac == 3 * kFixedOneSecond / 2 &&
         s.last_sync == NtpTime{4000000000ULL, 0x80000000} && s.up_refid[0] == 192 &&
         s.up_refid[3] == 1 && s.up_leap == 1 && s.up_root_delay == 0x00010000;
}

bool is_cleared_picture(const SyncSnapshot& s) {
  return s.synced == 0 && s.up_stratum == 0 && s.offset_frac == 0 &&
         s.last_sync == NtpTime{} && s.up_leap == 0 && s.up_root_delay == 0;
}

TEST(SyncState, ReadersNeverSeeHalfOfAWrite) {
  write_cleared();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 200000; ++i) {
      write_synced();
      write_cleared();
    }
    done = true;
  });
  long reads = 0, synced_seen = 0, mixed = 0;
  while (!done.load()) {
    const SyncSnapshot s = read_sync_state();
    ++reads;
    if (is_synced_picture(s)) {
      ++synced_seen;
    } else if (!is_cleared_picture(s)) {
      ++mixed;
    }
  }
  writer.join();
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads, " << synced_seen << " synchronised";
  EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace ntpserver
