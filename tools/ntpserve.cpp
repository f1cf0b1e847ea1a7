// SPDX-License-Identifier: MIT
// ntpserve: runs the library's time server in the foreground, or queries an
// NTP server once and prints its reply for a person (or as JSON).
#include <ntpserver.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The library's own rules, linked from its pure part: the header and its
// timestamps, the reference-ID text, the escaping and the stale rule; and
// its client exchange, with a clock module of its own.
#include "address_results.h"
#include "clock.h"
#include "command_line.h"
#include "line_format.h"
#include "messages.h"
#include "metrics.h"
#include "query.h"
#include "reply_view.h"
#include "report_reader.h"
#include "service.h"
#include "service_status.h"
#include "sync_events.h"
#include "sync_rules.h"
#include "sync_reasons.h"
#include "timestamp.h"

namespace {

using ntpserve::errno_text;
using ntpserve::json_quoted;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the server could not start, or the output failed
constexpr int kExitUsage = 2;    // bad command line
// A query's verdict on the server, for scripts.
constexpr int kExitNotSynchronised = 3;  // it answered, but clients refuse its time
constexpr int kExitNoAnswer = 4;         // nothing answered

using ntpserve::kNoUpstream;

// ---- output ----

// Lines come from the main thread and the sync thread; each goes out whole.
// The same lock serialises the calls of the two reports, whose texts live in
// one static buffer each inside the library.
std::mutex g_output;

// Set once in main, before any other thread runs.
bool g_json = false;
bool g_date_stdout = true;  // text lines begin with the time, unless the
bool g_date_stderr = true;  // stream is the journal, which dates them itself
bool g_write_failed = false;  // under g_output: the failure was reported
bool g_output_closed = false;  // under g_output: the stop line is out, nothing follows it

// The real-time clock now, as every line shows it.
std::string now_text() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return ntpserve::iso_time(now.tv_sec, now.tv_nsec);
}

bool is_journal(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 &&
         ntpserve::journal_stream_is(std::getenv("JOURNAL_STREAM"), st.st_dev, st.st_ino);
}

// A line of server mode on standard error, dated like the others.
void emit_error(const std::string& message) {
  const std::string line = "ntpserve: " + message + "\n";
  std::fputs((g_date_stderr ? ntpserve::stamped(line, now_text()) : line).c_str(), stderr);
}

// Writes whole lines: JSON events as built (each carries its time), text
// lines each behind the time. A closed pipe or a full disk must not end the
// server: SIGPIPE is ignored, and the first failed write says so on standard
// error; the lines after it are lost alike, without a word each.
void emit(const std::string& lines, bool last = false) {
  std::lock_guard lock(g_output);
  if (g_output_closed) return;
  g_output_closed = last;
  const std::string out = !g_json && g_date_stdout ? ntpserve::stamped(lines, now_text()) : lines;
  if (std::fputs(out.c_str(), stdout) >= 0 && std::fflush(stdout) == 0) return;
  const int error = errno;
  if (g_write_failed) return;
  g_write_failed = true;
  emit_error("cannot write to standard output: " + errno_text(error) +
             "; the server runs on, without its output");
}

// systemd's notification socket, when it names one: set once in server
// mode, before any other thread runs.
ntpserve::Notifier* g_notifier = nullptr;

// A notification to systemd (READY=1, STATUS=..., STOPPING=1), in order
// with the lines, and none after the stop line.
void notify(const std::string& message) {
  std::lock_guard lock(g_output);
  if (g_output_closed || g_notifier == nullptr) return;
  if (const auto why = g_notifier->send(message)) emit_error(*why);
}

std::string stats_report() {
  std::lock_guard lock(g_output);
  return ntp_stats();
}

std::string sync_report() {
  std::lock_guard lock(g_output);
  return ntp_sync_status();
}

// A report that the reader refuses is a library this program does not
// know: nothing it reads from it could be trusted, so it stops at once.
[[noreturn]] void unreadable_report(const char* function, const std::string& text,
                                    const std::string& why) {
  std::fprintf(stderr, "ntpserve: cannot read the library's %s report (%s): %s\n", function,
               why.c_str(), text.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(kExitFailure);
}

ntpserve::StatsReport read_stats_now() {
  const std::string text = stats_report();
  std::string why;
  if (const auto report = ntpserve::read_stats(text, &why)) return *report;
  unreadable_report("ntp_stats", text, why);
}

ntpserve::SyncReport read_sync_now() {
  const std::string text = sync_report();
  std::string why;
  if (const auto report = ntpserve::read_sync_status(text, &why)) return *report;
  unreadable_report("ntp_sync_status", text, why);
}

// ---- query mode ----

std::string utc_text(const ntpserver::WireTime& w) {
  if (!w.set) return "0 (not set)";
  const auto unix_sec = static_cast<time_t>(static_cast<std::int64_t>(w.time.sec) -
                                            static_cast<std::int64_t>(ntpserver::kUnixToNtpSec));
  tm parts{};
  gmtime_r(&unix_sec, &parts);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &parts);
  char out[96];
  std::snprintf(out, sizeof out, "%s.%09u UTC", date,
                static_cast<unsigned>(((w.time.frac & 0xFFFFFFFFu) * 1000000000ULL) >> 32));
  return out;
}

// A power of two in seconds, for poll and precision; 0 when it is absurd.
double log2_seconds(int exponent) {
  return exponent >= -60 && exponent <= 60 ? std::ldexp(1.0, exponent) : 0.0;
}

// How long a query waits for its answer, from all the addresses together:
// the library's own wait, as its messages say it.
constexpr double kQueryWaitSec = static_cast<double>(ntpserver::kReplyWaitMs) / 1000.0;

// A query that nothing answered: the reason on standard error, or as JSON
// on standard output.
int query_failed(const std::string& reason, const ntpserver::ExchangeResult* r, bool json) {
  if (json) {
    std::printf("{\"ok\":false,\"verdict\":\"no_answer\",\"error\":%s%s}\n",
                json_quoted(reason).c_str(),
                r != nullptr ? (",\"tried\":" + ntpserve::results_json(r->addresses)).c_str()
                             : "");
  } else {
    std::fprintf(stderr, "ntpserve: %s\n", reason.c_str());
  }
  return kExitNoAnswer;
}

// Whether clients take the time of a reply that says `leap` and `stratum`:
// synchronised, at a stratum a client may follow.
bool usable(int leap, int stratum) { return leap != 3 && stratum >= 1 && stratum <= 15; }

// One exchange with HOST as ntp_query makes it: the first reply of 48
// bytes from any of its addresses is the one shown, whatever it answers.
int run_query(const std::string& host, int port, bool json) {
  ntpserver::ExchangeOptions options;
  options.await = ntpserver::Await::any_reply;
  const ntpserver::ExchangeResult r = ntpserver::query_exchange(host.c_str(), port, options);
  char text[ntpserver::kTextSize];
  switch (r.end) {
    case ntpserver::ExchangeEnd::answered:
      break;
    case ntpserver::ExchangeEnd::bad_port:  // never: the command line took 1..65535 only
      std::snprintf(text, sizeof text, ntpserver::msg::kBadPort, port);
      std::fprintf(stderr, "ntpserve: %s\n", text);
      return kExitFailure;
    case ntpserver::ExchangeEnd::bad_host:  // never: a HOST is required
    case ntpserver::ExchangeEnd::unresolved:
      std::snprintf(text, sizeof text, ntpserver::msg::kCannotResolve, host.c_str());
      return query_failed(text, nullptr, json);
    case ntpserver::ExchangeEnd::no_reply:
    case ntpserver::ExchangeEnd::unreached:
    case ntpserver::ExchangeEnd::stopped:
      return query_failed("no answer from " + ntpserve::host_port(host, port) + " - " +
                              ntpserve::results_text(r.addresses, port, kQueryWaitSec),
                          &r, json);
  }
  // T1 is the request's own transmit time: a reply whose origin carries it
  // back is measured.
  const ntpserver::ReplyView v = ntpserver::view_reply(r.reply, r.times.sent, r.times.received);
  static const char* const kModes[8] = {"reserved",  "symmetric active", "symmetric passive",
                                        "client",    "server",           "broadcast",
                                        "control",   "private"};
  static const char* const kLeaps[4] = {"no warning", "last minute has 61 seconds",
                                        "last minute has 59 seconds", "alarm (not synchronised)"};
  const double root_delay_ms = v.root_delay_sec * 1000.0;
  const double root_disp_ms = v.root_dispersion_sec * 1000.0;
  const bool good = usable(v.leap, v.stratum);
  const int code = good ? kExitOk : kExitNotSynchronised;
  if (json) {
    char measured[96] = "\"offset_ms\":null,\"delay_ms\":null";
    if (v.measured) {
      std::snprintf(measured, sizeof measured, "\"offset_ms\":%.3f,\"delay_ms\":%.3f",
                    v.offset_sec * 1000.0, v.delay_sec * 1000.0);
    }
    std::printf(
        "{\"ok\":true,\"verdict\":\"%s\",\"server\":%s,\"port\":%d,\"address\":%s,"
        "\"tried\":%s,\"leap\":%d,"
        "\"version\":%d,\"mode\":%d,\"stratum\":%d,\"poll\":%d,\"precision\":%d,"
        "\"root_delay_ms\":%.3f,\"root_dispersion_ms\":%.3f,\"refid\":%s,\"reference\":%s,"
        "\"origin\":%s,\"receive\":%s,\"transmit\":%s,%s}\n",
        good ? "usable" : "not_synchronised", json_quoted(host).c_str(), port,
        json_quoted(r.addresses[r.which].address).c_str(),
        ntpserve::results_json(r.addresses).c_str(), v.leap, v.version, v.mode, v.stratum, v.poll, v.precision,
        root_delay_ms, root_disp_ms, json_quoted(v.refid).c_str(),
        json_quoted(utc_text(v.reference)).c_str(), json_quoted(utc_text(v.origin)).c_str(),
        json_quoted(utc_text(v.receive)).c_str(), json_quoted(utc_text(v.transmit)).c_str(),
        measured);
    return code;
  }
  std::printf("server     %s port %d\n%s", host.c_str(), port,
              ntpserve::address_lines(r.addresses, port, kQueryWaitSec).c_str());
  std::printf("leap       %d (%s)\n", v.leap, kLeaps[v.leap]);
  std::printf("version    %d\n", v.version);
  std::printf("mode       %d (%s)\n", v.mode, kModes[v.mode]);
  std::printf("stratum    %d%s\n", v.stratum, v.stratum >= 16 ? " (unsynchronised)" : "");
  std::printf("poll       %d (%g s)\n", v.poll, log2_seconds(v.poll));
  std::printf("precision  %d (%g s)\n", v.precision, log2_seconds(v.precision));
  std::printf("root delay %.3f ms\n", root_delay_ms);
  std::printf("root disp  %.3f ms\n", root_disp_ms);
  std::printf("refid      %s\n", v.refid);
  std::printf("reference  %s\n", utc_text(v.reference).c_str());
  std::printf("origin     %s\n", utc_text(v.origin).c_str());
  std::printf("receive    %s\n", utc_text(v.receive).c_str());
  std::printf("transmit   %s\n", utc_text(v.transmit).c_str());
  if (v.measured) {
    std::printf("offset     %+.3f ms\n", v.offset_sec * 1000.0);
    std::printf("delay      %.3f ms\n", v.delay_sec * 1000.0);
  } else {
    std::printf("offset     unknown: the reply's origin is not our request's transmit time\n");
    std::printf("delay      unknown\n");
  }
  if (good) {
    std::printf("verdict    usable: synchronised, at stratum %d\n", v.stratum);
  } else {
    std::printf("verdict    not synchronised (leap %d, stratum %d): clients refuse its time\n",
                v.leap, v.stratum);
  }
  return code;
}

// ---- server mode ----

struct UpstreamOption {
  std::string host;  // empty: none
  int port = ntpserve::kNtpPort;
  int interval = ntpserve::kDefaultIntervalSec;
};

// How long ntpserve's own exchange waits, to name the reason of a failed
// sync or to read what its server serves: the peer is known to be there.
constexpr std::int64_t kLookWaitMs = 1500;

// One exchange of ntpserve's own with HOST:PORT, as a sync makes it.
ntpserver::ExchangeResult look_at(const std::string& host, int port) {
  ntpserver::ExchangeOptions options;
  options.wait_ms = kLookWaitMs;
  return ntpserver::query_exchange(host.c_str(), port, options);
}

// Seconds on the clock that only runs forward: the outages and the age of
// the last good sync do not move when the host clock is stepped.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Why a failed ntp_sync_now with the upstream HOST:PORT failed: the reason
// in words, from its message and, where that names none, from a request of
// ntpserve's own (the rule that refused the reply, or a port that refused
// the request); and its cause, which the metrics count.
struct SyncFailure {
  std::string reason;
  ntpserve::FailureCause cause = ntpserve::FailureCause::other;
};

SyncFailure sync_failure(const std::string& host, int port, const std::string& message) {
  switch (ntpserve::failure_kind(message)) {
    case ntpserve::FailureKind::rejected: {
      const ntpserver::ExchangeResult r = look_at(host, port);
      if (r.end == ntpserver::ExchangeEnd::answered) {
        const ntpserver::ExchangeTimes& t = r.times;
        const ntpserver::Measurement m = ntpserver::judge_reply(r.reply, t.sent, t.received);
        return {ntpserve::rejection_reason(m.verdict,
                                           ntpserver::view_reply(r.reply, t.sent, t.received)),
                ntpserve::failure_cause(message, {})};
      }
      break;
    }
    case ntpserve::FailureKind::no_reply: {
      const ntpserver::ExchangeResult r = look_at(host, port);
      return {ntpserve::unanswered_reason(message, host, port, r.addresses,
                                          static_cast<double>(kLookWaitMs) / 1000.0),
              ntpserve::failure_cause(message, r.addresses)};
    }
    case ntpserve::FailureKind::stepped:
    case ntpserve::FailureKind::other:
      break;
  }
  return {ntpserve::failure_reason(message), ntpserve::failure_cause(message, {})};
}

// Drives the syncs itself, on a thread of its own, instead of leaving them
// to the library's sync thread: ntp_sync_now's result and message belong to
// the attempt that made them, while a periodic sync in the library leaves no
// trace of a rejected reply (its last-error text is then empty) and no sign
// of when it ran. The schedule and the stale rule are the library's: the
// first sync at once, the next one interval after each attempt ends, and a
// failed attempt more than ten intervals after the last good sync makes the
// server unsynchronised.
//
// A stop does not wait for an attempt in flight: ntp_sync_now runs on for up
// to its name look-up plus 5 s whatever ntp_stop does, and ntpserve's own
// request for the reason 1.5 s more. stop() says whether one is; if so the
// thread is left inside the library and the process ends without joining
// it (see run_server).
class SyncDriver {
 public:
  SyncDriver(UpstreamOption up, int up_port, bool json)
      : up_(std::move(up)), json_(json), status_(up_.host, up_port) {
    thread_ = std::thread([this] { run(); });
  }
  // Only once stop() has found no attempt in flight.
  ~SyncDriver() {
    stop();
    thread_.join();
  }
  SyncDriver(const SyncDriver&) = delete;
  SyncDriver& operator=(const SyncDriver&) = delete;

  // Asks the thread to end, at once between attempts; false while an
  // attempt is in flight, which nothing can cut short.
  bool stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    return !busy_;
  }

  // Seconds since the last good sync ended (steady_seconds), or a negative
  // value before the first.
  double last_good_age() const {
    const double at = last_good_.load();
    return at < 0 ? -1.0 : steady_seconds() - at;
  }

  // The failed attempts so far, by cause (in the order of kFailureCauses).
  std::array<std::uint64_t, ntpserve::kFailureCauseCount> failures() const {
    std::array<std::uint64_t, ntpserve::kFailureCauseCount> counts{};
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = failures_[i].load();
    return counts;
  }

 private:
  // Between attempts it looks at the sync state every 250 ms: when the
  // library withdrew the sync on its own (the host clock was stepped), it
  // says so and measures again at once, as the library's own sync thread
  // does, never two attempts within 2 s.
  void run() {
    pthread_setname_np(pthread_self(), "ntpserve-sync");
    using std::chrono::steady_clock;
    // The library's schedule, on the steady clock in milliseconds.
    auto steady_ns = [] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(
                 steady_clock::now().time_since_epoch())
          .count();
    };
    auto steady_ms = [&] { return static_cast<std::uint64_t>(steady_ns() / 1'000'000); };
    ntpserve::SyncEvents events;
    ntpserver::SyncSchedule schedule;
    for (;;) {
      {
        // Wakes for the attempt at its moment, and every 250 ms between.
        const std::int64_t at_ns =
            schedule.soon() ? schedule.spaced_from_ns()
                            : static_cast<std::int64_t>(schedule.due()) * 1'000'000;
        const auto at = steady_clock::time_point(std::chrono::nanoseconds(
            std::max(at_ns, steady_ns())));
        const auto tick = std::min(at, steady_clock::now() + std::chrono::milliseconds(250));
        std::unique_lock lock(mutex_);
        if (wake_.wait_until(lock, tick, [this] { return stopping_; })) return;
      }
      const ntpserve::StatsReport stats = read_stats_now();
      ntpserve::SyncState now;
      now.synced = stats.synced;
      now.served_stratum = stats.stratum;
      now.offset_ms = stats.offset_ms;
      const std::vector<ntpserve::Event> withdrawn = events.between(now);
      for (const ntpserve::Event& e : withdrawn) show(e, port_of_upstream());
      if (!withdrawn.empty()) schedule.ask_soon();
      if (!schedule.attempt_now(steady_ms(), steady_ns())) continue;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        busy_ = true;
      }
      const std::int64_t started_ns = steady_ns();
      schedule.start(steady_ms(), started_ns);
      bool stepped = false, restarted = false;
      const int interval = attempt(events, &stepped, &restarted);
      {
        std::lock_guard lock(mutex_);
        busy_ = false;
      }
      // A measurement that a step fell into is taken again soon: the step
      // is behind it now.
      schedule.finish(steady_ms(), static_cast<std::uint64_t>(interval) * 1000, stepped);
      // A sync that the served time is drawn from alone (the first, or one
      // that broke the model of the oscillator) is followed by a burst, as
      // the library's own sync thread does.
      if (restarted) schedule.burst(started_ns, 1);
    }
  }

  static int port_of_upstream() {
    return read_sync_now().upstream_port;
  }

  // The line of `e`, and the status that systemd shows.
  void show(const ntpserve::Event& e, int port) {
    emit(ntpserve::event_line(e, up_.host, port, json_, now_text()));
    notify(ntpserve::status_assignment(status_.after(e)));
  }

  // One sync and the lines it calls for; returns the interval to wait, and
  // says in `stepped` whether a step of the host clock spoiled it and in
  // `restarted` whether the served time is now drawn from it alone.
  int attempt(ntpserve::SyncEvents& events, bool* stepped, bool* restarted) {
    const std::uint64_t now = ntpserver::read_clock().sec;
    ntpserve::Attempt attempt;
    attempt.at_sec = steady_seconds();
    attempt.good = ntp_sync_now() == 0;
    // Nothing else in this program writes the last-error text now.
    const std::string message = attempt.good ? std::string() : ntp_last_error();
    *stepped = ntpserve::failure_kind(message) == ntpserve::FailureKind::stepped;
    if (attempt.good) last_good_.store(steady_seconds());
    ntpserve::SyncReport status = read_sync_now();
    *restarted = attempt.good && status.samples == 1;
    const int interval = status.interval;
    const int port = status.upstream_port;
    if (!attempt.good) {
      const SyncFailure failure = sync_failure(up_.host, port, message);
      attempt.reason = failure.reason;
      failures_[static_cast<std::size_t>(failure.cause)].fetch_add(1);
    }
    if (!attempt.good && status.synced != 0 &&
        ntpserver::sync_is_stale(now, status.last_sync, interval)) {
      // Setting the upstream anew marks the server unsynchronised and keeps
      // the last measurement, which is what going stale means.
      ntp_set_upstream(up_.host.c_str(), up_.port, interval);
      status = read_sync_now();
    }
    ntpserve::SyncState state;
    state.synced = status.synced;
    state.served_stratum = status.served_stratum;
    state.offset_ms = status.offset_ms;
    for (const ntpserve::Event& e : events.after(attempt, state)) show(e, port);
    return interval;
  }

  const UpstreamOption up_;
  const bool json_;
  std::atomic<double> last_good_{-1.0};  // written by the sync thread, read by the reports
  // Written by the sync thread, read by the metrics; each count is whole on
  // its own, which is all a counter needs.
  std::array<std::atomic<std::uint64_t>, ntpserve::kFailureCauseCount> failures_{};
  ntpserve::ServiceStatus status_;  // the sync thread's
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // under mutex_, like busy_
  bool busy_ = false;      // an attempt is in flight
  std::thread thread_;
};

int start_failed(const char* message, bool json) {
  if (json) {
    emit(ntpserve::json_head("start_failed", now_text()) +
         ",\"error\":" + json_quoted(message) + "}\n");
  } else {
    emit_error(message);
  }
  return kExitFailure;
}

// Both reports, with the age of the last good sync and the root dispersion
// served now.
void print_reports(bool json, const SyncDriver* syncs) {
  const std::string stats = stats_report();
  const std::string sync = sync_report();
  const double age = syncs != nullptr ? syncs->last_good_age() : -1.0;
  std::string why;
  const auto report = ntpserve::read_sync_status(sync, &why);
  if (!report) unreadable_report("ntp_sync_status", sync, why);
  const double dispersion = ntpserve::served_root_dispersion_ms(*report, age);
  char value[64];
  if (json) {
    std::string line = ntpserve::json_head("stats", now_text()) + ",\"stats\":" + stats +
                       ",\"sync\":" + sync + ",\"last_sync_age_s\":";
    std::snprintf(value, sizeof value, "%.0f", age);
    line += age < 0 ? "null" : value;
    std::snprintf(value, sizeof value, "%.3f", dispersion);
    line += ",\"root_dispersion_ms\":" + (dispersion < 0 ? std::string("null") : value) + "}\n";
    emit(line);
    return;
  }
  std::string summary;
  if (age < 0) {
    summary = "no good sync yet";
  } else {
    std::snprintf(value, sizeof value, "last good sync %.0f s ago", age);
    summary = value;
  }
  if (dispersion < 0) {
    summary += ", not synchronised";
  } else {
    std::snprintf(value, sizeof value, ", serving root dispersion %.3f ms", dispersion);
    summary += value;
  }
  emit(stats + "\n" + sync + "\n" + summary + "\n");
}

// What the server serves, from the process's own sockets, not from a
// request to itself (which would count in the operator's counters, and wait
// when a silent program holds the IPv6 port): a UDP socket on the port per
// family, and the gate's netlink socket, which the library opens at the
// start when it can. `gate_off` is why the gate is off, else empty.
struct Started {
  int port = 0;
  ntpserve::Serving serving;
  std::string gate_off;
};

Started started_now(int port) {
  Started s;
  s.port = port;
  s.serving = ntpserve::serving_from(ntpserve::own_sockets(), port);
  if (!s.serving.neighbour_gate) {
    const int error = ntpserve::netlink_socket_error();
    s.gate_off = ntpserve::gate_off_reason(error, errno_text(error));
  }
  return s;
}

std::string started_line(bool json, const Started& started, const UpstreamOption& up,
                         int up_port, int interval) {
  const std::string time = now_text();
  const bool ipv6 = started.serving.ipv6;
  const bool gate = started.serving.neighbour_gate;
  if (json) {
    std::string line = ntpserve::json_head("started", time) + ",\"version\":\"" +
                       ntp_version() + "\",\"port\":" + std::to_string(started.port) +
                       ",\"families\":" + (ipv6 ? "[\"ipv4\",\"ipv6\"]" : "[\"ipv4\"]") +
                       ",\"neighbour_gate\":" + (gate ? "true" : "false");
    if (!gate) line += ",\"neighbour_gate_off\":" + json_quoted(started.gate_off);
    if (!up.host.empty()) {
      line += ",\"upstream\":" + json_quoted(up.host) +
              ",\"upstream_port\":" + std::to_string(up_port) +
              ",\"interval\":" + std::to_string(interval);
    }
    line += "}\n";
    if (up.host.empty()) {
      line += ntpserve::json_head("no_upstream", time) + ",\"message\":" +
              json_quoted(kNoUpstream) + "}\n";
    }
    return line;
  }
  std::string line = "libntpserver " + std::string(ntp_version()) +
                     "\nserving SNTP on UDP port " + std::to_string(started.port) +
                     (ipv6 ? ", IPv4 and IPv6"
                           : ", IPv4 only (no IPv6 here, or another program holds the port "
                             "on IPv6)") +
                     (gate ? ", neighbour gate on" : ", neighbour gate OFF") +
                     " (Ctrl-C to stop)\n";
  if (!gate) line += ntpserve::gate_off_line(started.gate_off) + "\n";
  if (up.host.empty()) {
    line += std::string(kNoUpstream) + "\n";
  } else {
    line += "syncing with " + ntpserve::host_port(up.host, up_port) + " every " +
            std::to_string(interval) + " s\n";
  }
  return line;
}

// ---- the metrics file ----

// Writes `text` to `path` whole: into a new file beside it, then renamed
// over it, so that a reader (node_exporter's textfile collector) never sees
// half of one. The new file's name ends in six random characters, never
// in the .prom that the collector reads. Returns why it could not.
std::optional<std::string> write_whole(const std::string& path, const std::string& text) {
  std::string temp = path + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) return "cannot create a file beside " + path + ": " + errno_text(errno);
  // The collector runs as another user: the file is for everyone to read.
  bool ok = fchmod(fd, 0644) == 0;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  int error = ok ? 0 : errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (ok) return std::nullopt;
  unlink(temp.c_str());
  return "cannot write " + path + ": " + errno_text(error);
}

// The metrics file of --metrics-file: written at the start, every
// --metrics-every seconds from the main thread, and removed at the stop,
// so that the metrics go with the server (a crash leaves the last file,
// whose age node_exporter shows as node_textfile_mtime_seconds).
class MetricsFile {
 public:
  MetricsFile(std::string path, int every_sec, int port)
      : path_(std::move(path)), every_(every_sec), port_(port) {}

  bool wanted() const { return !path_.empty(); }

  // Writes it now; says why not (for the caller, at the start).
  std::optional<std::string> write_now(const SyncDriver* syncs) {
    last_ = std::chrono::steady_clock::now();
    ntpserve::MetricsInput in;
    in.stats = read_stats_now();
    in.sync = read_sync_now();
    if (syncs != nullptr) {
      in.last_good_age_sec = syncs->last_good_age();
      in.failures = syncs->failures();
    }
    in.neighbour_gate = ntpserve::serving_from(ntpserve::own_sockets(), port_).neighbour_gate;
    return write_whole(path_, ntpserve::metrics_text(in));
  }

  // Writes it when it is due; a failure is said once, until it works again.
  void write_when_due(const SyncDriver* syncs) {
    if (!wanted() || std::chrono::steady_clock::now() - last_ < every_) return;
    const std::optional<std::string> why = write_now(syncs);
    if (why && !failing_) emit_error(*why + "; the server runs on, and tries again");
    failing_ = why.has_value();
  }

  void remove() const {
    if (wanted()) unlink(path_.c_str());
  }

 private:
  const std::string path_;
  const std::chrono::seconds every_;
  const int port_;
  std::chrono::steady_clock::time_point last_;
  bool failing_ = false;
};

int run_server(const ntpserve::CommandLine& line) {
  const UpstreamOption up{line.upstream_host, line.upstream_port, line.interval_sec};
  const bool json = line.json;
  ntpserve::Notifier notifier;
  g_notifier = &notifier;
  if (!up.host.empty()) {
    // The library judges the upstream; it is set again once the server
    // runs, so that ntp_start starts no sync thread of its own.
    if (ntp_set_upstream(up.host.c_str(), up.port, up.interval) != 0) {
      return start_failed(ntp_last_error(), json);
    }
    ntp_set_upstream(nullptr, 0, 0);
  }
  // Signals are taken synchronously below; the library's threads and the
  // sync thread inherit the mask, so none of them is ever interrupted by one.
  // SIGHUP (the terminal went away) stops the server like SIGTERM, unless it
  // was ignored at the start: nohup's way of saying that it must not.
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGINT);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGUSR1);
  struct sigaction hangup {};
  if (sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) {
    sigaddset(&wanted, SIGHUP);
  }
  pthread_sigmask(SIG_BLOCK, &wanted, nullptr);

  if (ntp_start(line.port) != 0) return start_failed(ntp_last_error(), json);
  if (!up.host.empty() && ntp_set_upstream(up.host.c_str(), up.port, up.interval) != 0) {
    const std::string message = ntp_last_error();
    ntp_stop();
    return start_failed(message.c_str(), json);
  }
  // Report the port actually bound and the upstream as the library stored it.
  const int served = read_stats_now().port;
  MetricsFile metrics(line.metrics_file, line.metrics_every_sec, served);
  if (metrics.wanted()) {
    if (const auto why = metrics.write_now(nullptr)) {
      ntp_stop();
      return start_failed(why->c_str(), json);
    }
  }
  const ntpserve::SyncReport status = read_sync_now();
  emit(started_line(json, started_now(served), up, status.upstream_port, status.interval));
  notify("READY=1\n" +
         ntpserve::status_assignment(
             ntpserve::ServiceStatus(up.host, status.upstream_port).started()));

  // An attempt in flight when the stop comes is left to run on: see below.
  bool abandoned = false;
  {
    std::unique_ptr<SyncDriver> syncs;
    if (!up.host.empty()) syncs = std::make_unique<SyncDriver>(up, status.upstream_port, json);
    auto last_stats = std::chrono::steady_clock::now();
    for (;;) {
      const timespec tick{0, 250 * 1000 * 1000};
      const int sig = sigtimedwait(&wanted, nullptr, &tick);
      if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) break;
      if (sig == SIGUSR1) print_reports(json, syncs.get());
      if (line.stats_every_sec > 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_stats >= std::chrono::seconds(line.stats_every_sec)) {
          last_stats = now;
          print_reports(json, syncs.get());
        }
      }
      metrics.write_when_due(syncs.get());
    }
    notify("STOPPING=1\nSTATUS=stopping");
    if (syncs && !syncs->stop()) {
      abandoned = true;
      static_cast<void>(syncs.release());
    }
  }  // an idle sync thread ends here, before the server stops
  ntp_stop();
  metrics.remove();
  const std::string stats = stats_report();
  if (json) {
    emit(ntpserve::json_head("stopped", now_text()) + ",\"stats\":" + stats +
             ",\"sync\":" + sync_report() + "}\n",
         true);
  } else {
    emit("stopped: " + stats + "\n", true);
  }
  if (abandoned) {
    // The sync thread is still inside ntp_sync_now (or ntpserve's own
    // request after it), which ends only with its 5 s. The process ends
    // now instead, as the library's own stop abandons a measurement: nothing
    // is kept of it. _Exit, not exit: exit would run the destructors of
    // this program's and the library's static objects while that thread
    // still uses them. Nothing is printed after the stop line.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(kExitOk);
  }
  return kExitOk;
}

// The output of a query, --help or --version is the result: a failed write
// of it fails the command.
int finish_output(int code) {
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return code;
  std::fprintf(stderr, "ntpserve: cannot write to standard output: %s\n",
               errno_text(errno).c_str());
  return kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed output pipe is a failed write, said once, not a silent death.
  signal(SIGPIPE, SIG_IGN);
  const ntpserve::ParsedCommandLine parsed = ntpserve::parse_command_line(argc, argv);
  if (!parsed.line) {
    std::fprintf(stderr, "ntpserve: %s\n", parsed.error.c_str());
    return kExitUsage;
  }
  const ntpserve::CommandLine& line = *parsed.line;
  switch (line.mode) {
    case ntpserve::CommandLine::Mode::help:
      std::fputs(ntpserve::help_text().c_str(), stdout);
      return finish_output(kExitOk);
    case ntpserve::CommandLine::Mode::version:
      std::printf("ntpserve %s (libntpserver %s)\n", NTPSERVE_VERSION, ntp_version());
      return finish_output(kExitOk);
    case ntpserve::CommandLine::Mode::query:
      return finish_output(run_query(line.host, line.port, line.json));
    case ntpserve::CommandLine::Mode::serve:
      break;
  }
  g_json = line.json;
  g_date_stdout = !is_journal(STDOUT_FILENO);
  g_date_stderr = !is_journal(STDERR_FILENO);
  return run_server(line);
}
