// SPDX-License-Identifier: MIT
#include "synced_upstream.h"

#include <ntpserver.h>

#include "json_check.h"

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

}  // namespace ntptest
