// SPDX-License-Identifier: MIT
#include "sync.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "clock.h"
#include "messages.h"
#include "ntp.h"
#include "ntpserver.h"
#include "packet.h"
#include "query.h"

namespace ntpserver {

namespace {

// The picture a good measurement leaves: its clocks `at`, read right after
// the measurement, and the clock's usual rate then.
SyncSnapshot synced_picture(const Measurement& m, const ClockReading& at) {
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
  s.last_sync = at.real;
  s.sync_clocks = at;
  s.sync_rate = clock_rate();
  // A warning holds until the end of the month the upstream is in.
  if (m.leap != 0) s.leap_until = next_month_start(ntp_shift(at.real, m.offset_frac).sec);
  return s;
}

// The round trip as the steady clock measured it: from the send to the
// kernel's stamp of the reply, which lies that long before the reading
// taken as the receive returned.
std::int64_t steady_round_trip(const ExchangeTimes& t) {
  const std::int64_t steady =
      fixed_from_ns(t.received_clocks.steady_ns - t.sent_clocks.steady_ns);
  return steady - ntp_difference(t.received_clocks.real, t.received);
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

// Set when a withdrawal wants the sync thread to measure at once.
std::atomic<bool> g_resync_wanted{false};

void request_resync() {
  {
    std::lock_guard lock(g_stop_mutex);
    g_resync_wanted.store(true);
  }
  stop_cv().notify_all();
}

// Attempts that a step or a withdrawal starts come no closer together than
// this, so that a clock stepped again and again cannot turn the thread into
// a flood of requests to the upstream.
constexpr std::int64_t kSoonestRetryNs = 2'000'000'000;

}  // namespace

ClockCheck withdraw_if_clock_moved(const SyncSnapshot& seen, const ClockReading& now) {
  const ClockCheck check = check_clock(seen, now);
  if (check.verdict == ClockVerdict::steady) return check;
  SyncSnapshot withdrawn = seen;
  withdrawn.synced = false;
  if (replace_sync(seen, withdrawn)) request_resync();
  return check;
}

void check_host_clock() {
  const SyncSnapshot seen = read_sync_state();
  const ClockReading now = read_clocks();
  note_clock_rate(now);
  withdraw_if_clock_moved(seen, now);
}

SyncResult sync_once() { return sync_with(up_copy(), &g_stop); }

SyncResult sync_with(const Upstream& up, const std::atomic<int>* stop) {
  if (up.host[0] == '\0') return SyncResult::query_failed;

  Packet packet;
  ExchangeTimes times;
  const int got = query_exchange(up.host, up.port, packet.data(), packet.size(), Await::own_reply,
                                 &times, stop);
  if (got != static_cast<int>(kPacketSize)) return SyncResult::query_failed;
  // T1 and T4 must be readings of one and the same clock.
  if (is_step(stepped_between(times.sent_clocks, times.received_clocks))) {
    return SyncResult::stepped;
  }
  const Measurement m = judge_reply(packet, times.sent, times.received, steady_round_trip(times));
  if (!m.accepted()) return SyncResult::rejected;
  // The offset holds for the clock as it was at T4; a step since would
  // make the picture serve a clock it was not measured against.
  const ClockReading at = read_clocks();
  note_clock_rate(at);
  if (is_step(stepped_between(times.received_clocks, at))) return SyncResult::stepped;
  return publish_sync(synced_picture(m, at), up.generation) ? SyncResult::good
                                                            : SyncResult::superseded;
}

void* sync_thread(void*) {
  std::uint64_t due = 0;  // the first sync runs as soon as the thread starts
  bool soon = false;      // a step or a withdrawal asks for an attempt before `due`
  ClockReading previous{};
  bool have_previous = false;
  std::int64_t last_attempt_ns = 0;
  bool attempted = false;
  while (g_stop.load() == 0) {
    // Read before the clocks, so that a sync stored after them always shows.
    const SyncSnapshot seen = read_sync_state();
    const ClockReading now = read_clocks();
    note_clock_rate(now);
    if (withdraw_if_clock_moved(seen, now).verdict != ClockVerdict::steady) soon = true;
    // A step between two ticks starts an attempt too, synchronised or not:
    // the due time was taken from the clock before it.
    if (have_previous && is_step(stepped_between(previous, now))) soon = true;
    previous = now;
    have_previous = true;
    if (g_resync_wanted.exchange(false)) soon = true;
    if (up_host_empty()) {
      soon = false;
    } else {
      const bool spaced = !attempted || now.steady_ns - last_attempt_ns >= kSoonestRetryNs;
      if (now.real.sec >= due || (soon && spaced)) {
        soon = false;
        attempted = true;
        last_attempt_ns = now.steady_ns;
        const SyncResult result = sync_once();
        // A stop cut the attempt short: it is no failure of the upstream.
        if (g_stop.load() != 0) break;
        if (result != SyncResult::good) withdraw_if_stale(now.real.sec, seen);
        // The step is behind us now: measure again.
        if (result == SyncResult::stepped) soon = true;
        due = read_clock().sec + static_cast<std::uint64_t>(sync_interval());
      }
    }
    std::unique_lock lock(g_stop_mutex);
    stop_cv().wait_for(lock, std::chrono::milliseconds(250),
                       [] { return g_stop.load() != 0 || g_resync_wanted.load(); });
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
    set_error_fixed(msg::kHostTooLong);
    return kFail;
  }
  const int stored = effective_port(port);
  if (stored == 0) {
    set_error_format(msg::kBadUpstreamPort, port);
    return kFail;
  }
  up_store(host, stored, clamp_interval(interval));
  clear_error();
  return kOk;
}

NTPSERVER_API int ntp_sync_now(void) {
  const Upstream up = up_copy();
  if (up.host[0] == '\0') {
    set_error_fixed(msg::kNoUpstream);
    return kWrongState;
  }
  // A step that nothing has noticed yet withdraws the old sync first, so
  // that a failure here leaves no time served that the host no longer has.
  check_host_clock();
  switch (sync_with(up)) {
    case SyncResult::good:
      clear_error();
      return kOk;
    case SyncResult::rejected:
      set_error_format(msg::kSyncRejected, up.host, up.port);
      return kFail;
    case SyncResult::stepped:
      set_error_fixed(msg::kSteppedDuringSync);
      return kFail;
    case SyncResult::superseded:
      set_error_fixed(msg::kUpstreamChanged);
      return kFail;
    case SyncResult::query_failed:
      break;  // the query's own message stays
  }
  return kFail;
}

}  // extern "C"
