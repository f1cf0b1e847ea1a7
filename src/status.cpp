// SPDX-License-Identifier: MIT
// The two exported reports: a consistent copy of the state, rendered.
#include "ntp.h"
#include "packet.h"
#include "ntpserver.h"
#include "status_render.h"
#include "sync.h"

using namespace ntpserver;

extern "C" {

// Each report first looks at the host clock, so that one read after a step
// never shows a sync that replies no longer claim.
NTPSERVER_API const char* ntp_stats(void) {
  static char stats[kStatsSize];
  check_host_clock();
  const Upstream up = up_copy();
  StatsView v;
  v.running = g_running.load();
  v.port = g_port.load();
  v.requests = g_requests.load();
  v.replies = g_replies.load();
  const SyncSnapshot sync = read_sync_state();
  v.synced = sync.synced ? 1 : 0;
  v.stratum = served_stratum(sync.synced, sync.up_stratum);
  v.offset_ms = 1000.0 * fixed_to_sec(sync.offset_frac);
  v.upstream = up.host;
  render_stats(stats, sizeof stats, v);
  return stats;
}

NTPSERVER_API const char* ntp_sync_status(void) {
  static char buf[kSyncStatusSize];
  check_host_clock();
  const Upstream up = up_copy();
  SyncStatusView v;
  const SyncSnapshot sync = read_sync_state();
  v.synced = sync.synced ? 1 : 0;
  v.upstream = up.host;
  v.upstream_port = up.port;
  v.upstream_stratum = sync.up_stratum;
  v.served_stratum = served_stratum(v.synced != 0, v.upstream_stratum);
  v.offset_ms = 1000.0 * fixed_to_sec(sync.offset_frac);
  v.delay_ms = fixed_to_sec(sync.up_delay_frac) * 1000.0;
  v.last_sync = sync.last_sync.sec;
  v.interval = sync_interval();
  char refid[16];
  refid_text(refid, v.synced, v.upstream_stratum, sync.up_refid);
  v.refid = refid;
  // What a synchronised reply says of its own time: its roots at the last
  // good sync, and how fast its dispersion grows from there.
  if (sync.synced) {
    v.samples = sync.points;
    v.root_delay_ms = short_format_seconds(root_delay_short(sync)) * 1000.0;
    v.root_dispersion_ms = short_format_seconds(root_dispersion_short(sync, 0)) * 1000.0;
    v.dispersion_ppm = static_cast<double>(kPhiPpm) + sync.rate_bound * 1e6;
  }
  render_sync_status(buf, sizeof buf, v);
  return buf;
}

}  // extern "C"
