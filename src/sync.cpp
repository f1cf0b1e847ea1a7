#include "sync.h"

#include <chrono>
#include <cstdint>
#include <cstring>

#include "clock.h"
#include "ntp.h"
#include "ntpserver.h"
#include "packet.h"
#include "query.h"

namespace ntpserver {

namespace {

// The picture a good measurement leaves, its time `now`.
SyncSnapshot synced_picture(const Measurement& m, NtpTime now) {
  SyncSnapshot s;
  s.synced = true;
  s.offset_frac = m.offset_frac;
  s.up_delay_frac = m.delay_frac;
  s.up_stratum = m.stratum;
  std::memcpy(s.up_refid, m.refid, 4);
  s.up_leap = m.leap;
  s.up_root_delay = m.root_delay;
  s.up_root_disp = m.root_disp;
  s.up_precision = m.precision;
  s.last_sync = now;
  return s;
}

// The stale rule for an attempt that failed, decided against the picture
// as it stands when the attempt ends: only if nothing changed it since
// `seen`, taken before the attempt, does the synchronised state end. A good
// sync stored meanwhile (by ntp_sync_now) is never stale.
void withdraw_if_stale(std::uint64_t attempt_sec, const SyncSnapshot& seen) {
  if (!seen.synced || !sync_is_stale(attempt_sec, seen.last_sync.sec, sync_interval())) return;
  SyncSnapshot withdrawn = seen;
  withdrawn.synced = false;
  replace_sync(seen, withdrawn);
}

}  // namespace

SyncResult sync_once() { return sync_with(up_copy()); }

SyncResult sync_with(const Upstream& up) {
  if (up.host[0] == '\0') return SyncResult::query_failed;

  Packet packet;
  ExchangeTimes times;
  const int got = query_exchange(up.host, up.port, packet.data(), packet.size(), Await::own_reply,
                                 &times);
  if (got != static_cast<int>(kPacketSize)) return SyncResult::query_failed;

  const Measurement m = judge_reply(packet, times.sent, times.received);
  if (!m.accepted()) return SyncResult::rejected;
  return publish_sync(synced_picture(m, read_clock()), up.generation) ? SyncResult::good
                                                                      : SyncResult::superseded;
}

void* sync_thread(void*) {
  std::uint64_t due = 0;  // the first sync runs as soon as the thread starts
  while (g_stop.load() == 0) {
    if (!up_host_empty()) {
      // Read before `now`, so that a sync stored after it always shows.
      const SyncSnapshot seen = read_sync_state();
      const std::uint64_t now = read_clock().sec;
      if (now >= due) {
        if (sync_once() != SyncResult::good) withdraw_if_stale(now, seen);
        due = read_clock().sec + static_cast<std::uint64_t>(sync_interval());
      }
    }
    std::unique_lock lock(g_stop_mutex);
    stop_cv().wait_for(lock, std::chrono::milliseconds(250), [] { return g_stop.load() != 0; });
  }
  return nullptr;
}

void start_sync_thread() {
  if (up_host_empty()) return;
  // If it cannot start, the server runs on without periodic sync; nothing
  // is reported.
  start_thread(g_sync_thread, sync_thread);
}

void join_sync_thread() {
  join_thread(g_sync_thread);
}

}  // namespace ntpserver

using namespace ntpserver;

extern "C" {

NTPSERVER_API int ntp_set_upstream(const char* host, int port, int interval) {
  if (host == nullptr || host[0] == '\0') {
    up_clear();
    clear_error();
    return kOk;
  }
  if (strnlen(host, kTextSize) > kTextSize - 1) {
    set_error_fixed("upstream hostname is too long");
    return kFail;
  }
  const int stored = effective_port(port);
  if (stored == 0) {
    set_error_format("bad upstream port %d - must be between 1 and 65535", port);
    return kFail;
  }
  up_store(host, stored, clamp_interval(interval));
  clear_error();
  return kOk;
}

NTPSERVER_API int ntp_sync_now(void) {
  const Upstream up = up_copy();
  if (up.host[0] == '\0') {
    set_error_fixed("no upstream server configured - set one first");
    return kWrongState;
  }
  switch (sync_with(up)) {
    case SyncResult::good:
      clear_error();
      return kOk;
    case SyncResult::rejected:
      set_error_format("sync with %.180s:%d failed - unreachable, or it is not a usable NTP server",
                       up.host, up.port);
      return kFail;
    case SyncResult::superseded:
      set_error_fixed("upstream changed during the sync - the measurement was not used");
      return kFail;
    case SyncResult::query_failed:
      break;  // the query's own message stays
  }
  return kFail;
}

}  // extern "C"
