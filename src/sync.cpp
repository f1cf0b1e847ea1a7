#include "sync.h"

#include <chrono>
#include <cmath>
#include <cstring>

#include "ntp.h"
#include "ntpserver.h"
#include "query.h"
#include "timestamp.h"

namespace ntpserver {

Measurement judge_reply(const std::uint8_t* reply, const std::uint8_t* sent_transmit,
                        double t1, double t4) {
  Measurement m;
  const std::uint8_t first = reply[kOffLiVnMode];
  if (packet_leap(first) == kLeapAlarm) return m;
  const int stratum = reply[kOffStratum];
  if (stratum == 0 || stratum >= 16) return m;
  const std::uint8_t mode = packet_mode(first);
  if (mode != kModeServer && mode != kModeBroadcast) return m;
  // A reply must answer our own request: a stale or forged datagram does not
  // carry the transmit timestamp we just sent.
  if (std::memcmp(reply + kOffOrigin, sent_transmit, kTimestampSize) != 0) return m;

  // The wire carries only 32 bits of seconds: take the era nearest to T1.
  const auto pivot = static_cast<std::uint64_t>(t1 > 0.0 ? t1 : 0.0);
  const double t2 = ntp_to_real(read_timestamp_near(reply + kOffReceive, pivot));
  const double t3 = ntp_to_real(read_timestamp_near(reply + kOffTransmit, pivot));
  const double offset = ((t2 - t1) + (t3 - t4)) * 0.5;
  double delay = (t4 - t1) - (t3 - t2);
  if (delay < 0.0) delay = 0.0;
  if (offset > 1000.0 || offset < -1000.0) return m;

  m.accepted = true;
  m.offset_sec = offset;
  m.delay_sec = delay;
  m.stratum = stratum;
  std::memcpy(m.refid, reply + kOffRefId, 4);
  return m;
}

SyncResult sync_once() { return sync_with(up_copy()); }

SyncResult sync_with(const Upstream& up) {
  if (up.host[0] == '\0') return SyncResult::query_failed;

  std::uint8_t packet[kPacketSize];
  std::uint8_t sent[kTimestampSize];
  const double t1 = clock_real();
  const int got = query_exchange(up.host, up.port, packet, sizeof packet, sent);
  const double t4 = clock_real();
  if (got != static_cast<int>(kPacketSize)) return SyncResult::query_failed;

  const Measurement m = judge_reply(packet, sent, t1, t4);
  if (!m.accepted) return SyncResult::rejected;
  SyncWrite write;
  g_up_stratum.store(m.stratum);
  refid_store(m.refid);
  g_offset_sec.store(m.offset_sec);
  g_up_delay_ms.store(m.delay_sec * 1000.0);
  const NtpTime now = read_clock();
  g_synced.store(1);
  g_last_sync_sec.store(now.sec);
  return SyncResult::good;
}

void* sync_thread(void*) {
  std::uint64_t due = 0;  // the first sync runs as soon as the thread starts
  while (g_stop.load() == 0) {
    if (!up_host_empty()) {
      const std::uint64_t now = read_clock().sec;
      if (now >= due) {
        const SyncResult result = sync_once();
        if (result != SyncResult::good &&
            sync_is_stale(now, g_last_sync_sec.load(), g_sync_interval.load())) {
          SyncWrite write;
          g_synced.store(0);
        }
        due = read_clock().sec + static_cast<std::uint64_t>(g_sync_interval.load());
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
    SyncWrite write;
    g_synced.store(0);
    g_offset_sec.store(0.0);
    g_up_stratum.store(0);
    g_last_sync_sec.store(0);
    clear_error();
    return kOk;
  }
  if (strnlen(host, kTextSize) > kTextSize - 1) {
    set_error_fixed("upstream hostname is too long");
    return kFail;
  }
  const int requested = port;
  if (port == 0) port = 123;
  if (port < 1 || port > 65535) {
    set_error_format("bad upstream port %d - must be between 1 and 65535", requested);
    return kFail;
  }
  up_store(host, port);
  g_sync_interval.store(clamp_interval(interval));
  SyncWrite write;
  g_synced.store(0);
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
    case SyncResult::query_failed:
      break;  // the query's own message stays
  }
  return kFail;
}

}  // extern "C"
