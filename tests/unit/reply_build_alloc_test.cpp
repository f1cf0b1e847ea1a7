// SPDX-License-Identifier: MIT
// Building a reply allocates nothing: the same per-reply work as the
// server loop, with every allocation of the process counted
// (support/alloc_count.h).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "alloc_count.h"
#include "clock.h"
#include "net.h"
#include "ntp.h"
#include "packet.h"
#include "timestamp.h"

namespace {

using ntpserver::NtpTime;
using ntpserver::SyncSnapshot;
using ntptest::allocations;

// Without this the tests below, and those of live/reply_alloc_test.cpp,
// would pass against a counter that never moves.
TEST(ReplyAllocation, CounterSeesAllocations) {
  const std::uint64_t before = allocations();
  void* volatile p = ::operator new(32);
  ::operator delete(p);
  const std::uint64_t after_new = allocations();
  void* volatile q = std::malloc(32);
  std::free(q);
  const std::uint64_t after_malloc = allocations();
  EXPECT_EQ(after_new, before + 1);
  EXPECT_EQ(after_malloc, after_new + (COUNTS_MALLOC ? 1 : 0));
}

TEST(ReplyAllocation, BuildingRepliesAllocatesNothing) {
  SyncSnapshot synced;
  synced.synced = true;
  synced.up_stratum = 3;
  synced.last_sync = NtpTime{3900000000ULL, 0};
  synced.anchor = synced.last_sync;
  synced.anchor_raw_ns = 5'000'000'000'000;
  SyncSnapshot drifting = synced;
  drifting.offset_frac = ntpserver::kFixedOneSecond / 4;
  drifting.rate = -4e-4;
  drifting.rate_bound = 1e-3;
  SyncSnapshot before_epoch = synced;
  before_epoch.anchor = NtpTime{1, 0};
  before_epoch.anchor_raw_ns = INT64_MAX;  // every reading long before the sync
  const SyncSnapshot states[] = {SyncSnapshot{}, synced, drifting, before_epoch};

  const auto request = ntptest::client_request(0x0102030405060708ULL);
  ntpserver::Packet reply;
  const NtpTime started{3900000000ULL, 0};
  std::uint64_t origin_mismatches = 0;
  const std::uint64_t start = allocations();
  for (int i = 0; i < 10000; ++i) {
    // The same per-reply work as the server loop: the clock, the shared
    // state, the builder.
    if (ntpserver::request_is_answerable(request)) {
      const ntpserver::SyncSnapshot sync = ntpserver::read_sync_state();
      const ntpserver::ClockReading now = ntpserver::read_clocks();
      if (ntpserver::check_clock(sync, now) == ntpserver::ClockVerdict::steady) {
        ntpserver::build_reply(request, now.real,
                               ntpserver::clocks_at_raw(now, 0.0, ntpserver::read_raw_ns()), sync,
                               started,
                               reply);
      }
    }
    ntpserver::build_reply(request, NtpTime{3900000123ULL, 7},
                           ntpserver::ReplyClocks{NtpTime{3900000123ULL, 9}, 5'000'123'000'000, 0.01},
                           states[i % 4], started, reply);
    if (std::memcmp(reply.data() + 24, request.data() + 40, 8) != 0) ++origin_mismatches;
  }
  const std::uint64_t spent = allocations() - start;
  EXPECT_EQ(spent, 0u);
  EXPECT_EQ(origin_mismatches, 0u);
}

}  // namespace
