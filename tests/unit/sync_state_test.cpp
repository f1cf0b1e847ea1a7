#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ntp.h"

namespace ntpserver {
namespace {

// Two whole pictures of the sync state, the way a good sync and a cleared
// upstream leave it.
void write_synced() {
  SyncWrite write;
  g_up_stratum.store(3);
  const std::uint8_t refid[4] = {192, 0, 2, 1};
  refid_store(refid);
  g_offset_sec.store(1.5);
  g_up_delay_ms.store(0.25);
  g_synced.store(1);
  g_last_sync_sec.store(4000000000ULL);
}

void write_cleared() {
  SyncWrite write;
  g_synced.store(0);
  g_offset_sec.store(0.0);
  g_up_stratum.store(0);
  g_last_sync_sec.store(0);
}

bool is_synced_picture(const SyncSnapshot& s) {
  return s.synced == 1 && s.up_stratum == 3 && s.offset_sec == 1.5 &&
         s.last_sync_sec == 4000000000ULL && s.up_refid[0] == 192 && s.up_refid[3] == 1;
}

bool is_cleared_picture(const SyncSnapshot& s) {
  return s.synced == 0 && s.up_stratum == 0 && s.offset_sec == 0.0 && s.last_sync_sec == 0;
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
