// SPDX-License-Identifier: MIT
// Syncs that overlap a change: a measurement that began before the upstream
// changed, and a forged datagram that races the upstream's reply. (A failed
// periodic attempt that ends after a good on-demand sync is in
// live/sync_stale_test.cpp, which can make the attempt's picture stale.)
#include <gtest/gtest.h>
#include <ntpserver.h>

#include <future>
#include <string>

#include "json_field.h"
#include "net.h"
#include "responder.h"
#include "served_time.h"
#include "synced_upstream.h"

namespace {

using ntptest::json_number;
using ntptest::json_string;
using ntptest::Responder;
using ntptest::UpstreamBehaviour;
using SyncRace = ntptest::SyncedUpstream;

UpstreamBehaviour late(int delay_ms) {
  UpstreamBehaviour b;
  b.offset_sec = 30.0;
  b.stratum = 2;
  b.delay_ms = delay_ms;
  return b;
}

// The sync in flight measured the old upstream; storing it would undo the
// setting that came after it began.
TEST_F(SyncRace, AMeasurementBegunBeforeANewSettingIsNotStored) {
  struct Case {
    const char* name;
    bool clear;  // clear the upstream rather than set another
  };
  for (const Case c : {Case{"cleared", true}, Case{"set to another", false}}) {
    SCOPED_TRACE(c.name);
    Responder old_upstream;
    old_upstream.answer_as_upstream(late(400));
    const int other_port = ntptest::free_udp_port();  // never asked
    ASSERT_EQ(ntp_set_upstream("127.0.0.1", old_upstream.port(), 0), 0);
    auto sync = std::async(std::launch::async, [] { return ntp_sync_now(); });
    ASSERT_TRUE(old_upstream.wait_for_requests(1, 2000));
    ASSERT_EQ(ntp_set_upstream(c.clear ? nullptr : "127.0.0.1", other_port, 0), 0);
    EXPECT_EQ(sync.get(), -1);
    EXPECT_STREQ(ntp_last_error(),
                 "upstream changed during the sync - the measurement was not used");
    const std::string s = ntp_sync_status();
    EXPECT_EQ(json_number(s, "synced"), 0) << s;
    EXPECT_EQ(json_number(s, "served_stratum"), 16) << s;
    EXPECT_EQ(json_string(s, "upstream"), c.clear ? "" : "127.0.0.1") << s;
    if (c.clear) {
      EXPECT_EQ(json_number(s, "offset_ms"), 0.0) << s;
    }
  }
}

// A datagram from the upstream's address that does not carry our origin
// arrives first; the sync waits on for its own reply.
TEST_F(SyncRace, AForgedDatagramAheadOfTheReplyDoesNotCancelTheSync) {
  UpstreamBehaviour b;
  b.stratum = 3;
  b.offset_sec = 2.0;
  b.forged_first = true;
  ASSERT_TRUE(sync_to(b));
  const std::string& s = report;
  EXPECT_EQ(json_number(s, "synced"), 1) << s;
  EXPECT_EQ(json_number(s, "upstream_stratum"), 3) << s;
  EXPECT_TRUE(ntptest::measured(s, 2.0));
}

}  // namespace
