// SPDX-License-Identifier: MIT
#include "sync.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include "clock.h"
#include "messages.h"
#include "ntp.h"
#include "ntpserver.h"
#include "packet.h"
#include "query.h"
#include "query_error.h"

namespace ntpserver {

namespace {

// The raw clock's times of the exchange: the send, read with T1, and the
// reply's arrival, the kernel's stamp carried over from the real-time
// clock to the raw one by the reading taken as the receive returned (a
// moment later, so a slew cannot move it measurably).
struct RawTimes {
  std::int64_t sent_ns;
  std::int64_t arrival_ns;
};
RawTimes raw_times(const ExchangeTimes& t) {
  const std::int64_t waited = ntp_difference(t.received_clocks.real, t.received);
  const auto waited_ns = waited > 0 ? static_cast<std::int64_t>(fixed_to_sec(waited) * 1e9) : 0;
  return RawTimes{t.sent_clocks.raw_ns, t.received_clocks.raw_ns - waited_ns};
}

// The picture a good measurement leaves: its clocks `at`, read right after
// the measurement, and the clock's usual rate then; the served time's
// course is the model's, which the store adds.
SyncSnapshot synced_picture(const Measurement& m, const SyncPoint& point,
                            const ClockReading& at) {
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
  if (m.leap != 0) s.leap_until = next_month_start(point.upstream.sec);
  return s;
}

// The stale rule for an attempt that failed, decided against the picture
// as it stands when the attempt ends: only if nothing changed it since
// `seen`, taken before the attempt, does the synchronised state end. A good
// sync stored meanwhile (by ntp_sync_now) is never stale.
void withdraw_if_stale(std::uint64_t attempt_sec, const SyncSnapshot& seen) {
  if (!seen.synced || !sync_is_stale(attempt_sec, seen.last_sync.sec, sync_interval())) return;
  withdraw_sync(seen);
}

// Set when a withdrawal wants the sync thread to measure at once.
std::atomic<bool> g_resync_wanted{false};
// The last sync that started or broke the model of the oscillator, for the
// sync thread's burst: the steady clock's time of its request and the
// upstream's generation. Taken by the thread.
struct BurstAsked {
  std::int64_t from_ns;
  std::uint64_t generation;
};
std::mutex g_burst_mutex;
std::optional<BurstAsked> g_burst_asked;

void ask_burst(std::int64_t from_ns, std::uint64_t generation) {
  std::lock_guard lock(g_burst_mutex);
  g_burst_asked = BurstAsked{from_ns, generation};
}

void take_burst(SyncSchedule& schedule) {
  std::optional<BurstAsked> asked;
  {
    std::lock_guard lock(g_burst_mutex);
    asked.swap(g_burst_asked);
  }
  if (asked) schedule.burst(asked->from_ns, asked->generation);
}

void forget_burst() {
  std::lock_guard lock(g_burst_mutex);
  g_burst_asked.reset();
}

void request_resync() {
  {
    std::lock_guard lock(g_stop_mutex);
    g_resync_wanted.store(true);
  }
  stop_cv().notify_all();
}

}  // namespace

ClockVerdict withdraw_if_clock_moved(const SyncSnapshot& seen, const ClockReading& now) {
  const ClockVerdict verdict = check_clock(seen, now);
  if (verdict != ClockVerdict::steady && withdraw_sync(seen)) request_resync();
  return verdict;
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

  ExchangeOptions options;
  options.stop = stop;
  const ExchangeResult exchange = query_exchange(up.host, up.port, options);
  if (exchange.end == ExchangeEnd::stopped) return SyncResult::stopped;
  if (exchange.end != ExchangeEnd::answered) {
    set_query_error(exchange, up.host, up.port);
    return SyncResult::query_failed;
  }
  clear_error();
  const Packet& packet = exchange.reply;
  const ExchangeTimes& times = exchange.times;
  // T1 and T4 must be readings of one and the same clock.
  if (is_step(stepped_between(times.sent_clocks, times.received_clocks))) {
    return SyncResult::stepped;
  }
  const RawTimes raw = raw_times(times);
  const Measurement m =
      judge_reply(packet, times.sent, times.received, fixed_from_ns(raw.arrival_ns - raw.sent_ns));
  if (!m.accepted()) return SyncResult::rejected;
  // The offset holds for the clock as it was at T4; a step since would
  // make the picture serve a clock it was not measured against.
  const ClockReading at = read_clocks();
  note_clock_rate(at);
  if (is_step(stepped_between(times.received_clocks, at))) return SyncResult::stepped;
  // How well the raw times pair with the readings they come from.
  const std::int64_t unsure_ns = (times.sent_clocks.width_ns + times.received_clocks.width_ns) / 2;
  const SyncPoint point =
      sync_point(raw.sent_ns, raw.arrival_ns, m.t2, m.t3, m.delay_frac, m.precision, unsure_ns);
  const KernelClock kernel = read_kernel_clock();
  const Published published = publish_sync(synced_picture(m, point, at), point,
                                           kernel_prior(kernel.disciplined, kernel.rate),
                                           up.generation);
  if (published.result == Published::Result::superseded) return SyncResult::superseded;
  // A model that starts again has its rate measured over seconds, not an
  // interval.
  if (published.change == ModelChange::started || published.change == ModelChange::broken) {
    ask_burst(times.sent_clocks.steady_ns, up.generation);
  }
  return published.result == Published::Result::stored ? SyncResult::good
                                                        : SyncResult::unmeasured;
}

void* sync_thread(void*) {
  SyncSchedule schedule;
  ClockReading previous{};
  bool have_previous = false;
  while (g_stop.load() == 0) {
    // Read before the clocks, so that a sync stored after them always shows.
    const SyncSnapshot seen = read_sync_state();
    const ClockReading now = read_clocks();
    note_clock_rate(now);
    if (withdraw_if_clock_moved(seen, now) != ClockVerdict::steady) schedule.ask_soon();
    // A step between two ticks asks for an attempt too, synchronised or
    // not: the due time was taken from the clock before it.
    if (have_previous && is_step(stepped_between(previous, now))) schedule.ask_soon();
    previous = now;
    have_previous = true;
    if (g_resync_wanted.exchange(false)) schedule.ask_soon();
    take_burst(schedule);
    if (up_host_empty()) {
      schedule.forget_soon();
    } else if (schedule.attempt_now(now.real.sec, now.steady_ns)) {
      schedule.start(now.real.sec, now.steady_ns);
      const SyncResult result = sync_once();
      // A stop cut the attempt short: it is no failure of the upstream.
      if (result == SyncResult::stopped) break;
      if (result != SyncResult::good) withdraw_if_stale(now.real.sec, seen);
      // A step that spoiled the measurement is behind us now: measure again.
      schedule.finish(read_clock().sec, static_cast<std::uint64_t>(sync_interval()),
                      result == SyncResult::stepped);
      take_burst(schedule);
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
  start_thread(g_sync_thread, sync_thread, "ntp-sync");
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
    forget_burst();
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
  // A burst asked for the old upstream's model is no longer wanted.
  forget_burst();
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
    case SyncResult::unmeasured:
      set_error_fixed(msg::kRateUnmeasured);
      return kFail;
    case SyncResult::query_failed:
    case SyncResult::stopped:  // never here: nothing stops this one
      break;  // the query's own message stays
  }
  return kFail;
}

}  // extern "C"
