// SPDX-License-Identifier: MIT
// The prologue of every test that needs the library synchronised to an
// upstream it controls: a responder on loopback that answers as one,
// ntp_set_upstream to it, one ntp_sync_now, and the sync report read right
// after. A GoogleTest fixture: TEST_F(Suite, Name) with
// `using Suite = ntptest::SyncedUpstream;`. And for the tests that run the
// server with its sync thread: start_synced.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "responder.h"

namespace ntptest {

class SyncedUpstream : public ::testing::Test {
 protected:
  // Makes `up` answer as `b`, sets it as the upstream with `interval` (0:
  // the default) and syncs once. True when both calls succeeded; a failure
  // is recorded with the library's message, so callers write
  // ASSERT_TRUE(sync_to(b)). `report` then holds ntp_sync_status(), which
  // must be valid JSON.
  bool sync_to(const UpstreamBehaviour& b, int interval = 0);

  Responder up;
  std::string report;
};

// Makes `up` answer as an upstream `ahead_sec` ahead of the system's clock,
// sets it as the upstream every `interval` s, starts the server on `port`
// and waits (5 s at most) until the sync thread's first sync is stored:
// ASSERT_TRUE(start_synced(...)).
::testing::AssertionResult start_synced(Responder& up, double ahead_sec, int interval, int port);

}  // namespace ntptest
