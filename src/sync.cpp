#include "sync.h"

#include <chrono>
#include <cstdint>
#include <cstring>

#include "ntp.h"
#include "ntpserver.h"
#include "query.h"
#include "timestamp.h"

namespace ntpserver {

Measurement judge_reply(const std::uint8_t* reply, NtpTime t1, NtpTime t4) {
  Measurement m;
  const std::uint8_t first = reply[kOffLiVnMode];
  const int leap = packet_leap(first);
  if (leap == kLeapAlarm) return m;
  const int stratum = reply[kOffStratum];
  if (stratum == 0 || stratum >= 16) return m;
  const std::uint8_t mode = packet_mode(first);
  if (mode != kModeServer && mode != kModeBroadcast) return m;
  // A reply must answer our own request: a stale or forged datagram does not
  // carry the transmit timestamp we just sent.
  std::uint8_t sent[kTimestampSize];
  write_timestamp(sent, t1);
  if (std::memcmp(reply + kOffOrigin, sent, kTimestampSize) != 0) return m;

  // The wire carries only 32 bits of seconds: take the era nearest to T1.
  const auto [offset, delay] =
      offset_and_delay(t1, read_timestamp_near(reply + kOffReceive, t1.sec),
                       read_timestamp_near(reply + kOffTransmit, t1.sec), t4);
  constexpr __int128 kLimit = __int128{1000} * kFixedOneSecond;
  if (offset > kLimit || offset < -kLimit) return m;

  m.accepted = true;
  m.offset_frac = static_cast<std::int64_t>(offset);
  m.delay_frac = delay < 0 ? 0 : delay > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(delay);
  m.stratum = stratum;
  std::memcpy(m.refid, reply + kOffRefId, 4);
  m.leap = leap;
  m.root_delay = load_be32(reply + kOffRootDelay);
  m.root_disp = load_be32(reply + kOffRootDispersion);
  m.precision = static_cast<std::int8_t>(reply[kOffPrecision]);
  return m;
}

namespace {

// Stores a good measurement, unless the upstream it measured has been set
// or cleared since the measurement began.
bool store_measurement(const Measurement& m, std::uint64_t generation) {
  SyncWrite write;
  if (up_generation() != generation) return false;
  g_up_stratum.store(m.stratum);
  refid_store(m.refid);
  g_up_leap.store(m.leap);
  g_up_root_delay.store(m.root_delay);
  g_up_root_disp.store(m.root_disp);
  g_up_precision.store(m.precision);
  g_offset_frac.store(m.offset_frac);
  g_up_delay_frac.store(m.delay_frac);
  const NtpTime now = read_clock();
  g_synced.store(1);
  g_last_sync_sec.store(now.sec);
  g_last_sync_frac.store(now.frac);
  return true;
}

NtpTime last_sync_time() {
  return NtpTime{g_last_sync_sec.load(), g_last_sync_frac.load()};
}

// The stale rule for an attempt that failed: decided against the last good
// sync as it stands now, not as it stood when the attempt began. A good sync
// stored meanwhile (by ntp_sync_now) is never stale.
void clear_if_stale(std::uint64_t attempt_sec, NtpTime seen_before) {
  SyncWrite write;
  const NtpTime last = last_sync_time();
  if (!(last == seen_before)) return;
  if (sync_is_stale(attempt_sec, last.sec, g_sync_interval.load())) g_synced.store(0);
}

}  // namespace

SyncResult sync_once() { return sync_with(up_copy()); }

SyncResult sync_with(const Upstream& up) {
  if (up.host[0] == '\0') return SyncResult::query_failed;

  std::uint8_t packet[kPacketSize];
  ExchangeTimes times;
  const int got = query_exchange(up.host, up.port, packet, sizeof packet, Await::own_reply, &times);
  if (got != static_cast<int>(kPacketSize)) return SyncResult::query_failed;

  const Measurement m = judge_reply(packet, times.sent, times.received);
  if (!m.accepted) return SyncResult::rejected;
  return store_measurement(m, up.generation) ? SyncResult::good : SyncResult::superseded;
}

void* sync_thread(void*) {
  std::uint64_t due = 0;  // the first sync runs as soon as the thread starts
  while (g_stop.load() == 0) {
    if (!up_host_empty()) {
      // Read before `now`, so that a sync stored after it always shows.
      const NtpTime seen = read_sync_state().last_sync;
      const std::uint64_t now = read_clock().sec;
      if (now >= due) {
        if (sync_once() != SyncResult::good) clear_if_stale(now, seen);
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
    g_offset_frac.store(0);
    g_up_stratum.store(0);
    g_last_sync_sec.store(0);
    g_last_sync_frac.store(0);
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
    case SyncResult::superseded:
      set_error_fixed("upstream changed during the sync - the measurement was not used");
      return kFail;
    case SyncResult::query_failed:
      break;  // the query's own message stays
  }
  return kFail;
}

}  // extern "C"
