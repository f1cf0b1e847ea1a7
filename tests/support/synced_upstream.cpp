// SPDX-License-Identifier: MIT
#include "synced_upstream.h"

#include <ntpserver.h>

#include "eventually.h"
#include "json_check.h"
#include "json_field.h"

namespace ntptest {

bool SyncedUpstream::sync_to(const UpstreamBehaviour& b, int interval) {
  up.answer_as_upstream(b);
  report.clear();
  if (ntp_set_upstream(up.address().c_str(), up.port(), interval) != 0) {
    ADD_FAILURE() << "ntp_set_upstream failed: " << ntp_last_error();
    return false;
  }
  if (ntp_sync_now() != 0) {
    ADD_FAILURE() << "ntp_sync_now failed: " << ntp_last_error();
    return false;
  }
  report = ntp_sync_status();
  EXPECT_TRUE(json_valid(report)) << report;
  return true;
}

::testing::AssertionResult start_synced(Responder& up, double ahead_sec, int interval, int port) {
  UpstreamBehaviour b;
  b.offset_sec = ahead_sec;
  up.answer_as_upstream(b);
  if (ntp_set_upstream(up.address().c_str(), up.port(), interval) != 0 || ntp_start(port) != 0) {
    return ::testing::AssertionFailure() << ntp_last_error();
  }
  if (!eventually([] { return json_number(ntp_sync_status(), "synced") == 1; }, 5000)) {
    return ::testing::AssertionFailure() << "no first sync: " << ntp_sync_status();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace ntptest
