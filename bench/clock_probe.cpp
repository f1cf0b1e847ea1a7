// SPDX-License-Identifier: MIT
// clock_probe: what a client sees of a server while the server's host clock
// misbehaves (bench/clock_events.sh runs the server under the clock_shim).
//
//   clock_probe poll --port N --duration S --out FILE [--rate R] [--host A]
//       One request at a time, R a second (default 10), for S seconds; one
//       line per request into FILE (columns below). The probe reads its own
//       clock, the true one, so that the four-timestamp offset
//       ((T2 - T1) + (T3 - T4)) / 2 of each reply is the error of the time
//       served (T4 is the kernel's arrival stamp).
//   clock_probe wait --port N [--timeout S]
//       Polls 5 times a second until a synchronised reply (LI 0, 1 or 2)
//       comes; exit 0, or 1 after S seconds (default 30).
//   clock_probe summary --series FILE --event-raw-ns NS [--label TEXT]
//       What the series shows around an event at CLOCK_MONOTONIC_RAW NS (see
//       summarise() for each figure); prints a table row and a RESULT line.
//   clock_probe summary --header
//       The table's header.
//   clock_probe intervals --series FILE --start-raw-ns NS [--label TEXT]
//                         [--minutes-from-raw-ns NS --minutes M]
//       What the series shows across a server's syncs, from the server's
//       start at NS (see sync_intervals() for each figure; a sync is a reply
//       whose reference time is newer than the one before): one table row,
//       and a RESULT line with the figures and, with --minutes, the bound
//       failures in each of M minutes from the second NS on.
//   clock_probe model --series FILE --start-raw-ns NS --event-raw-ns NS
//                     --change SPEC [--steady-from-s S] [--label TEXT]
//       What the series shows after an event that breaks a clock model's
//       assumption (bench/clock_drift.sh's model cases; see model_figures()
//       for each figure): one table row and a RESULT line. SPEC says how far
//       the event moved the server's time from its course by t s after it,
//       the most any server could be off before a sync saw it:
//       rate:PPM (a rate change), shift:US[:OVER_S] (a step, or a slew over
//       OVER_S, of the upstream's time), wander:PPM:PERIOD_S (a sine of the
//       rate from 0), none (the event is the start).
//   clock_probe clocks [--count N] [--every-ms MS]
//       Prints every clock the clock_shim moves, against CLOCK_MONOTONIC_RAW,
//       and the kernel's receive stamps of datagrams sent to itself (the three
//       kinds of stamp, and a 48-byte request on a connected socket): the way
//       to see what the shim does to a process.
//
// Series columns (one line per request, '#' header first): raw_ns (T1 on
// CLOCK_MONOTONIC_RAW), status (ok, missing, bad), err_us, delay_us, li,
// stratum, root_delay_us, root_disp_us, bound_us = root delay / 2 + root
// dispersion + the probe's own delay / 2 (the client's whole error budget:
// its own exchange adds up to half its round trip), covered (1 when |err| <=
// bound, for LI != 3; - otherwise), ref_after_xmt_us (reference timestamp
// less transmit timestamp; above 0 is a reference time in the future).
#include <arpa/inet.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "packet.h"  // wire layout and big-endian helpers, header-only
#include "probe.h"

namespace {

using ntpserver::kOffLiVnMode;
using ntpserver::kOffOrigin;
using ntpserver::kOffReceive;
using ntpserver::kOffRefTime;
using ntpserver::kOffRootDelay;
using ntpserver::kOffRootDispersion;
using ntpserver::kOffStratum;
using ntpserver::kOffTransmit;
using ntpserver::kPacketSize;

constexpr std::int64_t kNs = 1000000000;

using bench::Fixed;
using bench::fixed_from_timespec;
using bench::fixed_from_wire;
using bench::fixed_to_wire;
using bench::kUnitsPerSec;
using bench::now_real;

double us_between(Fixed a, Fixed b) {  // b - a
  return static_cast<double>(static_cast<std::int64_t>(b - a)) / kUnitsPerSec * 1e6;
}

std::int64_t read_ns(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return std::int64_t{ts.tv_sec} * kNs + ts.tv_nsec;
}
void sleep_until_raw(std::int64_t ns) {
  for (;;) {
    const std::int64_t left = ns - read_ns(CLOCK_MONOTONIC_RAW);
    if (left <= 0) return;
    const timespec ts{static_cast<time_t>(left / kNs), static_cast<long>(left % kNs)};
    nanosleep(&ts, nullptr);
  }
}

int connected_socket(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "clock_probe: not an IPv4 address: %s\n", host.c_str());
    std::exit(2);
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "clock_probe: socket: %s\n", std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

// ---- one exchange ----

struct Reply {
  enum { ok, missing, bad } status = missing;
  double err_us = NAN, delay_us = NAN, root_delay_us = NAN, root_disp_us = NAN;
  double ref_after_xmt_us = NAN;
  int li = -1, stratum = -1;
  double bound_us() const { return root_delay_us / 2 + root_disp_us + delay_us / 2; }
  bool synced() const { return status == ok && li != 3; }
  bool covered() const { return std::fabs(err_us) <= bound_us(); }
};

// Sends one request and waits up to `timeout_ms` for the reply that echoes it.
Reply exchange(int fd, double timeout_ms) {
  std::uint8_t request[kPacketSize] = {};
  request[kOffLiVnMode] = ntpserver::kByteClientRequest;
  const Fixed t1 = fixed_from_timespec(now_real());
  fixed_to_wire(request + kOffTransmit, t1);
  Reply r;
  if (send(fd, request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) return r;
  const std::int64_t deadline = read_ns(CLOCK_MONOTONIC_RAW) + static_cast<std::int64_t>(timeout_ms * 1e6);
  for (;;) {
    const std::int64_t left = deadline - read_ns(CLOCK_MONOTONIC_RAW);
    if (left <= 0) return r;
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left / 1000000 + 1)) <= 0) continue;
    const bench::Received in = bench::receive_one(fd);
    const ssize_t got = in.length;
    const std::uint8_t* data = in.data;
    const Fixed t4 = in.t4;
    if (got < 0) continue;
    if (got < static_cast<ssize_t>(kOffOrigin + 8) || fixed_from_wire(data + kOffOrigin) != t1) continue;
    if (got != static_cast<ssize_t>(kPacketSize) ||
        ntpserver::packet_mode(data[kOffLiVnMode]) != ntpserver::kModeServer) {
      r.status = Reply::bad;
      return r;
    }
    const Fixed t2 = fixed_from_wire(data + kOffReceive);
    const Fixed t3 = fixed_from_wire(data + kOffTransmit);
    const Fixed ref = fixed_from_wire(data + kOffRefTime);
    r.status = Reply::ok;
    r.err_us = (us_between(t1, t2) + us_between(t4, t3)) / 2;
    r.delay_us = us_between(t1, t4) - us_between(t2, t3);
    r.li = ntpserver::packet_leap(data[kOffLiVnMode]);
    r.stratum = data[kOffStratum];
    r.root_delay_us = ntpserver::short_format_seconds(data + kOffRootDelay) * 1e6;
    r.root_disp_us = ntpserver::short_format_seconds(data + kOffRootDispersion) * 1e6;
    if (ref != 0) r.ref_after_xmt_us = us_between(t3, ref);
    return r;
  }
}

// ---- poll and wait ----

struct PollOptions {
  std::string host = "127.0.0.1";
  int port = 0;
  double rate = 10;
  double duration = 0;
  double timeout_ms = 200;
  std::string out;
};

int run_poll(const PollOptions& o) {
  std::FILE* out = std::fopen(o.out.c_str(), "w");
  if (out == nullptr) {
    std::fprintf(stderr, "clock_probe: cannot write %s: %s\n", o.out.c_str(), std::strerror(errno));
    return 1;
  }
  std::fprintf(out, "# raw_ns status err_us delay_us li stratum root_delay_us root_disp_us bound_us covered ref_after_xmt_us\n");
  const int fd = connected_socket(o.host, o.port);
  const std::int64_t start = read_ns(CLOCK_MONOTONIC_RAW);
  const auto count = static_cast<long>(o.duration * o.rate);
  for (long i = 0; i < count; ++i) {
    sleep_until_raw(start + static_cast<std::int64_t>(static_cast<double>(i) / o.rate * 1e9));
    const std::int64_t at = read_ns(CLOCK_MONOTONIC_RAW);
    const Reply r = exchange(fd, o.timeout_ms);
    static const char* const kStatus[] = {"ok", "missing", "bad"};
    std::fprintf(out, "%" PRId64 " %s", at, kStatus[r.status]);
    if (r.status == Reply::ok) {
      std::fprintf(out, " %.3f %.3f %d %d %.3f %.3f %.3f %s %.3f\n", r.err_us, r.delay_us, r.li,
                   r.stratum, r.root_delay_us, r.root_disp_us, r.bound_us(),
                   r.li == 3 ? "-" : r.covered() ? "1" : "0", r.ref_after_xmt_us);
    } else {
      std::fprintf(out, " nan nan -1 -1 nan nan nan - nan\n");
    }
  }
  close(fd);
  return std::fclose(out) == 0 ? 0 : 1;
}

int run_wait(const std::string& host, int port, double timeout_s) {
  const int fd = connected_socket(host, port);
  const std::int64_t end = read_ns(CLOCK_MONOTONIC_RAW) + static_cast<std::int64_t>(timeout_s * 1e9);
  while (read_ns(CLOCK_MONOTONIC_RAW) < end) {
    const std::int64_t next = read_ns(CLOCK_MONOTONIC_RAW) + 200000000;
    if (exchange(fd, 200).synced()) {
      close(fd);
      return 0;
    }
    sleep_until_raw(next);
  }
  close(fd);
  return 1;
}

// ---- summary ----

struct Row {
  double t = 0;  // s since the event
  Reply r;
};

std::vector<Row> read_series(const std::string& path, std::int64_t event_raw) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "clock_probe: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  std::vector<Row> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::int64_t raw = 0;
    std::string status, covered, err, delay, rd, disp, bound, ref;
    Row row;
    f >> raw >> status >> err >> delay >> row.r.li >> row.r.stratum >> rd >> disp >> bound >> covered >> ref;
    if (!f) continue;
    row.t = static_cast<double>(raw - event_raw) / 1e9;
    row.r.status = status == "ok" ? Reply::ok : status == "bad" ? Reply::bad : Reply::missing;
    row.r.err_us = std::strtod(err.c_str(), nullptr);
    row.r.delay_us = std::strtod(delay.c_str(), nullptr);
    row.r.root_delay_us = std::strtod(rd.c_str(), nullptr);
    row.r.root_disp_us = std::strtod(disp.c_str(), nullptr);
    row.r.ref_after_xmt_us = std::strtod(ref.c_str(), nullptr);
    rows.push_back(row);
  }
  return rows;
}

// A time or time difference in microseconds, in the unit that suits it.
std::string human(double us, bool sign = true) {
  if (std::isnan(us)) return "-";
  char b[32];
  const double a = std::fabs(us);
  const char* f = sign ? "%+.*f %s" : "%.*f %s";
  if (a < 1000) {
    std::snprintf(b, sizeof b, f, a < 10 ? 1 : 0, us, "us");
  } else if (a < 1e6) {
    std::snprintf(b, sizeof b, f, a < 1e4 ? 2 : a < 1e5 ? 1 : 0, us / 1e3, "ms");
  } else {
    std::snprintf(b, sizeof b, f, a < 1e8 ? 3 : 1, us / 1e6, "s");
  }
  return b;
}

std::string seconds(double s) {
  if (std::isnan(s)) return "-";
  char b[32];
  std::snprintf(b, sizeof b, "%.1f s", s);
  return b;
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

constexpr double kBeforeS = 5;    // the "before" window: the last 5 s before the event
constexpr double kAfterS = 1;     // "after": the first reply 1 s or more after it
constexpr double kRightUs = 1000;  // "right": LI 0 and |error| <= 1 ms

// Every figure of one event, from the series.
struct Summary {
  double before_err = NAN, before_disp = NAN;
  int before_li = -1, before_stratum = -1;
  double after_err = NAN, after_disp = NAN;
  int after_li = -1, after_stratum = -1;
  double worst_err = NAN, worst_bound = NAN, worst_t = NAN;
  long synced_after = 0, fails_after = 0, fails_before = 0;
  double worst_excess = NAN;  // largest |err| - bound among the failures
  double unsynced_s = 0;      // LI 3 after the event, in seconds of requests
  double first_unsynced = NAN, last_unsynced = NAN;
  long leap_after = 0;        // LI 1 or 2 after the event
  long missing_after = 0;
  double right_after = NAN;   // s from the event until the replies stay right
  double end_t = NAN, end_err = NAN;
  int end_li = -1;
  double ref_future_max = NAN;  // the largest reference-after-transmit, if > 0
};

Summary summarise(const std::vector<Row>& rows, double period_s) {
  Summary s;
  std::vector<double> before_err, before_disp;
  const Row* last_before = nullptr;
  for (const Row& row : rows) {
    const Reply& r = row.r;
    if (row.t < 0) {
      if (r.synced() && !r.covered()) ++s.fails_before;
      if (row.t >= -kBeforeS && r.status == Reply::ok) {
        before_err.push_back(r.err_us);
        before_disp.push_back(r.root_disp_us);
        last_before = &row;
      }
      continue;
    }
    s.end_t = row.t;
    s.end_err = r.err_us;
    s.end_li = r.li;
    if (std::isnan(s.after_err) && row.t >= kAfterS && r.status == Reply::ok) {
      s.after_err = r.err_us;
      s.after_li = r.li;
      s.after_stratum = r.stratum;
      s.after_disp = r.root_disp_us;
    }
    if (r.status == Reply::missing) ++s.missing_after;
    if (r.status == Reply::ok && r.li == 3) {
      s.unsynced_s += period_s;
      if (std::isnan(s.first_unsynced)) s.first_unsynced = row.t;
      s.last_unsynced = row.t;
    }
    if (r.status == Reply::ok && (r.li == 1 || r.li == 2)) ++s.leap_after;
    if (r.status == Reply::ok && r.ref_after_xmt_us > 0 &&
        !(r.ref_after_xmt_us <= s.ref_future_max)) {
      s.ref_future_max = r.ref_after_xmt_us;
    }
    if (!r.synced()) continue;
    ++s.synced_after;
    if (!(std::fabs(r.err_us) <= std::fabs(s.worst_err))) {
      s.worst_err = r.err_us;
      s.worst_bound = r.bound_us();
      s.worst_t = row.t;
    }
    if (!r.covered()) {
      ++s.fails_after;
      const double excess = std::fabs(r.err_us) - r.bound_us();
      if (!(excess <= s.worst_excess)) s.worst_excess = excess;
    }
  }
  if (last_before != nullptr) {
    s.before_li = last_before->r.li;
    s.before_stratum = last_before->r.stratum;
  }
  s.before_err = median(before_err);
  s.before_disp = median(before_disp);
  // The replies stay right from the first of the last unbroken run of right
  // ones (after the event) that reaches the end of the series.
  for (auto it = rows.rbegin(); it != rows.rend() && it->t >= 0; ++it) {
    const Reply& r = it->r;
    if (!(r.status == Reply::ok && r.li == 0 && std::fabs(r.err_us) <= kRightUs)) break;
    s.right_after = it->t;
  }
  return s;
}

void print_header() {
  std::printf("%-13s %-9s | %-27s | %-29s | %-22s | %-12s | %-16s | %s\n", "event", "server",
              "before: error LI st disp", "after 1 s: error LI st disp", "worst synced (bound)",
              "bound fails", "LI 3 (from)", "right again");
}

void print_row(const std::string& label, const Summary& s) {
  char before[64], after[64], worst[64], fails[32], unsync[48], right[48];
  std::snprintf(before, sizeof before, "%10s %d %2d %8s", human(s.before_err).c_str(), s.before_li,
                s.before_stratum, human(s.before_disp, false).c_str());
  std::snprintf(after, sizeof after, "%12s %d %2d %8s", human(s.after_err).c_str(), s.after_li,
                s.after_stratum, human(s.after_disp, false).c_str());
  std::snprintf(worst, sizeof worst, "%10s (%s)", human(s.worst_err).c_str(),
                human(s.worst_bound, false).c_str());
  std::snprintf(fails, sizeof fails, "%ld/%ld", s.fails_after, s.synced_after);
  if (s.unsynced_s > 0) {
    std::snprintf(unsync, sizeof unsync, "%s (%+.1f)", seconds(s.unsynced_s).c_str(), s.first_unsynced);
  } else {
    std::snprintf(unsync, sizeof unsync, "0 s");
  }
  if (std::isnan(s.right_after)) {
    std::snprintf(right, sizeof right, "not in %.0f s", s.end_t);
  } else {
    std::snprintf(right, sizeof right, "%s", seconds(s.right_after).c_str());
  }
  std::printf("%-23s | %-27s | %-29s | %-22s | %-12s | %-16s | %s", label.c_str(), before, after,
              worst, fails, unsync, right);
  if (s.leap_after > 0) std::printf("  [LI 1/2 after: %ld replies]", s.leap_after);
  if (s.fails_before > 0) std::printf("  [%ld bound fails before the event]", s.fails_before);
  if (s.before_li == 3 || s.before_li < 0) std::printf("  [not synchronised before the event]");
  if (s.missing_after > 0) std::printf("  [%ld missing]", s.missing_after);
  if (s.ref_future_max > 0) std::printf("  [reference up to %s after transmit]", human(s.ref_future_max, false).c_str());
  std::printf("\n");
}

void print_result(const Summary& s) {
  std::printf("RESULT before_err_us=%.3f before_li=%d before_stratum=%d before_disp_us=%.3f"
              " after_err_us=%.3f after_li=%d after_stratum=%d after_disp_us=%.3f"
              " worst_err_us=%.3f worst_bound_us=%.3f worst_t_s=%.3f synced_after=%ld"
              " fails_after=%ld fails_before=%ld worst_excess_us=%.3f unsynced_s=%.1f"
              " first_unsynced_s=%.3f last_unsynced_s=%.3f leap_after=%ld missing_after=%ld"
              " right_after_s=%.3f end_s=%.3f end_err_us=%.3f end_li=%d ref_future_max_us=%.3f\n",
              s.before_err, s.before_li, s.before_stratum, s.before_disp, s.after_err, s.after_li,
              s.after_stratum, s.after_disp, s.worst_err, s.worst_bound, s.worst_t, s.synced_after,
              s.fails_after, s.fails_before, s.worst_excess, s.unsynced_s, s.first_unsynced,
              s.last_unsynced, s.leap_after, s.missing_after, s.right_after, s.end_t, s.end_err,
              s.end_li, s.ref_future_max);
}

// ---- intervals: what the series shows across the syncs ----

// The figures of one run of a server, between its syncs.
struct Intervals {
  long synced = 0, fails = 0;                // every synchronised reply
  long synced_after2 = 0, fails_after2 = 0;  // from the second sync on
  double worst_excess = NAN;                 // largest |err| - bound among the failures
  double worst_after2 = NAN;                 // largest |err| at LI != 3 from the second sync on
  std::vector<double> errs_after2;           // every error at LI != 3 from the second sync on
  double first_sync_s = NAN;                 // the first synchronised reply, s after the start
  int syncs = 0;
  // At the end of each interval that a later sync ends, from the second sync
  // on: the error and bound of the last synchronised reply before that sync.
  std::vector<double> end_err, end_bound;
  double settled_s = NAN;  // s after the start until |err| <= 100 us for good
  std::vector<long> minute_synced, minute_fails;
};

constexpr double kSyncAgeDropS = 0.5;  // a reference time this much newer is another sync
constexpr double kSettledUs = 100;

Intervals sync_intervals(const std::vector<Row>& rows, std::int64_t minutes_from_ns,
                         std::int64_t start_ns, int minutes) {
  Intervals v;
  v.minute_synced.assign(static_cast<std::size_t>(minutes), 0);
  v.minute_fails.assign(static_cast<std::size_t>(minutes), 0);
  double last_age = NAN;  // s since the reference time, of the last synchronised reply
  const Row* last_synced = nullptr;
  for (const Row& row : rows) {
    const Reply& r = row.r;
    if (!r.synced()) continue;
    const double age = -r.ref_after_xmt_us / 1e6;
    const bool new_sync = v.syncs == 0 || (!std::isnan(age) && !std::isnan(last_age) &&
                                           age < last_age - kSyncAgeDropS);
    if (new_sync) {
      if (v.syncs == 0) v.first_sync_s = row.t;
      if (v.syncs >= 2 && last_synced != nullptr) {
        v.end_err.push_back(last_synced->r.err_us);
        v.end_bound.push_back(last_synced->r.bound_us());
      }
      ++v.syncs;
    }
    last_age = age;
    last_synced = &row;
    ++v.synced;
    const bool fail = !r.covered();
    if (fail) {
      ++v.fails;
      const double excess = std::fabs(r.err_us) - r.bound_us();
      if (!(excess <= v.worst_excess)) v.worst_excess = excess;
    }
    if (v.syncs >= 2) {
      ++v.synced_after2;
      if (fail) ++v.fails_after2;
      if (!(std::fabs(r.err_us) <= std::fabs(v.worst_after2))) v.worst_after2 = r.err_us;
      v.errs_after2.push_back(r.err_us);
    }
    const double minute = (row.t - static_cast<double>(minutes_from_ns - start_ns) / 1e9) / 60;
    if (minute >= 0 && minute < minutes) {
      ++v.minute_synced[static_cast<std::size_t>(minute)];
      if (fail) ++v.minute_fails[static_cast<std::size_t>(minute)];
    }
  }
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (!(it->r.synced() && std::fabs(it->r.err_us) <= kSettledUs)) break;
    v.settled_s = it->t;
  }
  return v;
}

// The spread of a set of errors: their standard deviation, and the range that
// holds the middle 90 % of them.
struct Spread {
  double sd = NAN, p5 = NAN, p95 = NAN;
};
Spread spread_of(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  double sum = 0, sq = 0;
  for (const double x : v) sum += x;
  const double mean = sum / static_cast<double>(v.size());
  for (const double x : v) sq += (x - mean) * (x - mean);
  s.sd = std::sqrt(sq / static_cast<double>(v.size()));
  std::sort(v.begin(), v.end());
  s.p5 = v[v.size() * 5 / 100];
  s.p95 = v[v.size() * 95 / 100];
  return s;
}

std::string span(const std::vector<double>& v) {
  if (v.empty()) return "-";
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return human(*lo) + ".." + human(*hi);
}

void print_intervals(const std::string& label, const Intervals& v) {
  char fails[48], after2[48];
  std::snprintf(fails, sizeof fails, "%ld/%ld (%.1f %%)", v.fails, v.synced,
                v.synced ? 100.0 * static_cast<double>(v.fails) / static_cast<double>(v.synced) : 0.0);
  std::snprintf(after2, sizeof after2, "%ld/%ld", v.fails_after2, v.synced_after2);
  const Spread sp = spread_of(v.errs_after2);
  const std::string middle = human(sp.p5) + ".." + human(sp.p95);
  std::printf("%-24s | %-22s | %-12s | %-25s | %-21s | %-10s | %-9s | %-5d | %-9s %s\n", label.c_str(),
              fails, after2, span(v.end_err).c_str(), span(v.end_bound).c_str(),
              human(v.worst_after2).c_str(), seconds(v.settled_s).c_str(), v.syncs,
              human(sp.sd, false).c_str(), middle.c_str());
  std::printf("RESULT synced=%ld fails=%ld synced_after2=%ld fails_after2=%ld worst_excess_us=%.3f"
              " worst_after2_us=%.3f first_sync_s=%.3f syncs=%d settled_s=%.3f sd_after2_us=%.3f"
              " p5_after2_us=%.3f p95_after2_us=%.3f end_err_us=",
              v.synced, v.fails, v.synced_after2, v.fails_after2, v.worst_excess, v.worst_after2,
              v.first_sync_s, v.syncs, v.settled_s, sp.sd, sp.p5, sp.p95);
  for (std::size_t i = 0; i < v.end_err.size(); ++i) std::printf("%s%.1f", i ? "," : "", v.end_err[i]);
  std::printf(" end_bound_us=");
  for (std::size_t i = 0; i < v.end_bound.size(); ++i) std::printf("%s%.1f", i ? "," : "", v.end_bound[i]);
  std::printf(" minute_fails=");
  for (std::size_t i = 0; i < v.minute_fails.size(); ++i) {
    std::printf("%s%ld/%ld", i ? "," : "", v.minute_fails[i], v.minute_synced[i]);
  }
  std::printf("\n");
}

void print_intervals_header() {
  std::printf("%-24s | %-22s | %-12s | %-25s | %-21s | %-10s | %-9s | %-5s | %s\n", "case run server",
              "beyond bound (all)", "from sync 2", "error before next sync", "bound then",
              "worst 2+", "settled", "syncs", "error 2+: sd, 5..95 %");
}

// ---- model: what the series shows after an event that breaks the model ----

// How far an event moved a server's time from its course t s after it:
// the excess no server can avoid before a sync has seen it.
struct Change {
  enum { none, rate, shift, wander } kind = none;
  double a = 0, b = 0;  // rate: ppm; shift: us, over s; wander: ppm, period s
  double at(double t) const {
    if (t < 0) return 0;
    switch (kind) {
      case none: return 0;
      case rate: return std::fabs(a) * t;
      case shift: return std::fabs(a) * (b > 0 && t < b ? t / b : 1);
      case wander: return std::fabs(a) * b / (2 * M_PI) * (1 - std::cos(2 * M_PI * t / b));
    }
    return 0;
  }
  // When the change is over: a slew's end; no sync before it can know it.
  double ends() const { return kind == shift ? b : 0; }
};

bool parse_change(const std::string& spec, Change* c) {
  double x = 0, y = 0;
  char tail = 0;
  if (spec == "none") {
    c->kind = Change::none;
  } else if (std::sscanf(spec.c_str(), "rate:%lf%c", &x, &tail) == 1) {
    *c = Change{Change::rate, x, 0};
  } else if (std::sscanf(spec.c_str(), "shift:%lf:%lf%c", &x, &y, &tail) == 2 && y > 0) {
    *c = Change{Change::shift, x, y};
  } else if (std::sscanf(spec.c_str(), "shift:%lf%c", &x, &tail) == 1) {
    *c = Change{Change::shift, x, 0};
  } else if (std::sscanf(spec.c_str(), "wander:%lf:%lf%c", &x, &y, &tail) == 2 && y > 0) {
    *c = Change{Change::wander, x, y};
  } else {
    return false;
  }
  return true;
}

// The figures of one server's run from an event on (t = 0 at the event).
struct Model {
  long synced = 0, fails = 0;              // synchronised replies after the event
  long synced2 = 0, fails2 = 0;            // from the second sync after the event (its end) on
  double worst_excess = NAN;               // largest |err| - bound after the event,
  double worst_err = NAN, worst_bound = NAN, worst_t = NAN;  // and that reply
  double last_fail_t = NAN;                // the last reply beyond its bound
  // Within the event's interval (up to the first sync after it, or after
  // its end): the reply
  // whose excess most exceeds what the change allows by then.
  double interval_over = NAN, interval_excess = NAN, interval_allowed = NAN, interval_t = NAN;
  double sync2_t = NAN;                    // the second sync after the event
  // The first interval after the start (first to second sync): replies,
  // failures, the bound of its last reply.
  long first_synced = 0, first_fails = 0;
  double first_end_bound = NAN;
  // From the steady point (the second sync after the event, or a given
  // time): the bound's median, the error's spread and median |error|.
  std::vector<double> steady_bound, steady_err;
};

Model model_figures(const std::vector<Row>& rows, double start_t, const Change& change,
                    double steady_from) {
  Model m;
  int syncs = 0, syncs_after = 0;
  double last_age = NAN;
  const Row* last_synced = nullptr;
  for (const Row& row : rows) {
    const Reply& r = row.r;
    if (row.t < start_t || !r.synced()) continue;
    const double age = -r.ref_after_xmt_us / 1e6;
    const bool new_sync = syncs == 0 || (!std::isnan(age) && !std::isnan(last_age) &&
                                         age < last_age - kSyncAgeDropS);
    if (new_sync) {
      if (syncs == 1 && last_synced != nullptr) m.first_end_bound = last_synced->r.bound_us();
      ++syncs;
      if (row.t >= change.ends() && ++syncs_after == 2) m.sync2_t = row.t;
    }
    last_age = age;
    last_synced = &row;
    const bool fail = !r.covered();
    const double excess = std::fabs(r.err_us) - r.bound_us();
    if (syncs == 1) {
      ++m.first_synced;
      if (fail) ++m.first_fails;
    }
    if (row.t < 0) continue;
    ++m.synced;
    if (fail) {
      ++m.fails;
      m.last_fail_t = row.t;
    }
    if (!(excess <= m.worst_excess)) {
      m.worst_excess = excess;
      m.worst_err = r.err_us;
      m.worst_bound = r.bound_us();
      m.worst_t = row.t;
    }
    if (syncs_after == 0 && change.kind != Change::none) {
      const double allowed = change.at(row.t);
      if (!(excess - allowed <= m.interval_over)) {
        m.interval_over = excess - allowed;
        m.interval_excess = excess;
        m.interval_allowed = allowed;
        m.interval_t = row.t;
      }
    }
    if (syncs_after >= 2) {
      ++m.synced2;
      if (fail) ++m.fails2;
    }
    if (steady_from >= 0 ? row.t >= steady_from : syncs_after >= 2) {
      m.steady_bound.push_back(r.bound_us());
      m.steady_err.push_back(r.err_us);
    }
  }
  return m;
}

void print_model_header() {
  std::printf("%-26s | %-14s | %-12s | %-25s | %-10s | %-27s | %-9s | %-21s | %s\n", "case server",
              "beyond/synced", "from sync 2", "worst: error vs bound", "last beyond",
              "event's interval: excess/allowed", "bound med", "error: sd, 5..95 %",
              "first interval: beyond, bound at end");
}

void print_model(const std::string& label, const Model& m) {
  char fails[32], from2[32], worst[48], last[24], interval[48], first[48];
  std::snprintf(fails, sizeof fails, "%ld/%ld", m.fails, m.synced);
  std::snprintf(from2, sizeof from2, "%ld/%ld", m.fails2, m.synced2);
  std::snprintf(worst, sizeof worst, "%s vs %s", human(m.worst_err).c_str(),
                human(m.worst_bound, false).c_str());
  if (std::isnan(m.last_fail_t)) {
    std::snprintf(last, sizeof last, "-");
  } else {
    std::snprintf(last, sizeof last, "+%.1f s", m.last_fail_t);
  }
  if (std::isnan(m.interval_over)) {
    std::snprintf(interval, sizeof interval, "-");
  } else {
    std::snprintf(interval, sizeof interval, "%s / %s%s", human(m.interval_excess).c_str(),
                  human(m.interval_allowed, false).c_str(), m.interval_over > 0 ? " OVER" : "");
  }
  std::snprintf(first, sizeof first, "%ld/%ld, %s", m.first_fails, m.first_synced,
                human(m.first_end_bound, false).c_str());
  const Spread sp = spread_of(m.steady_err);
  const std::string middle = human(sp.p5) + ".." + human(sp.p95);
  std::printf("%-26s | %-14s | %-12s | %-25s | %-10s | %-27s | %-9s | %-9s %-11s | %s\n", label.c_str(),
              fails, from2, worst, last, interval, human(median(m.steady_bound), false).c_str(),
              human(sp.sd, false).c_str(), middle.c_str(), first);
  std::vector<double> abs_err;
  for (const double e : m.steady_err) abs_err.push_back(std::fabs(e));
  std::printf("RESULT synced=%ld fails=%ld synced2=%ld fails2=%ld sync2_s=%.3f worst_excess_us=%.3f"
              " worst_err_us=%.3f worst_bound_us=%.3f worst_t_s=%.3f last_fail_s=%.3f"
              " interval_over_us=%.3f interval_excess_us=%.3f interval_allowed_us=%.3f"
              " interval_t_s=%.3f bound_median_us=%.3f sd_us=%.3f p5_us=%.3f p95_us=%.3f"
              " abs_err_median_us=%.3f first_synced=%ld first_fails=%ld first_end_bound_us=%.3f\n",
              m.synced, m.fails, m.synced2, m.fails2, m.sync2_t, m.worst_excess, m.worst_err,
              m.worst_bound, m.worst_t, m.last_fail_t, m.interval_over, m.interval_excess,
              m.interval_allowed, m.interval_t, median(m.steady_bound), sp.sd, sp.p5, sp.p95,
              median(abs_err), m.first_synced, m.first_fails, m.first_end_bound);
}

// ---- clocks: what the shim does to this process ----

struct Stamped {
  int fd = -1;
  int port = 0;
};

Stamped stamped_socket(int option, int value) {
  Stamped s;
  s.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s.fd < 0 || bind(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      setsockopt(s.fd, SOL_SOCKET, option, &value, sizeof value) != 0 ||
      getsockname(s.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::fprintf(stderr, "clock_probe: socket: %s\n", std::strerror(errno));
    std::exit(1);
  }
  s.port = ntohs(addr.sin_port);
  return s;
}

// The stamp of the next datagram on `fd`, in ns, read with recvmsg or, when
// `batch`, recvmmsg; 0 if none came within a second.
std::int64_t stamp_of_next(int fd, bool batch) {
  pollfd pfd{fd, POLLIN, 0};
  if (poll(&pfd, 1, 1000) <= 0) return 0;
  std::uint8_t data[64];
  iovec iov{data, sizeof data};
  alignas(cmsghdr) char control[256];
  mmsghdr mm{};
  msghdr& m = mm.msg_hdr;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  if (batch ? recvmmsg(fd, &mm, 1, MSG_DONTWAIT, nullptr) != 1 : recvmsg(fd, &m, MSG_DONTWAIT) < 0) return 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_TIMESTAMP) {
      timeval tv{};
      std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
      return std::int64_t{tv.tv_sec} * kNs + tv.tv_usec * 1000;
    }
    if (c->cmsg_type == SCM_TIMESTAMPNS || c->cmsg_type == SCM_TIMESTAMPING) {
      timespec ts{};  // SCM_TIMESTAMPING: ts[0], the software stamp
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      return std::int64_t{ts.tv_sec} * kNs + ts.tv_nsec;
    }
  }
  return 0;
}

void send_to(int from, int port, std::size_t len) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::uint8_t data[48] = {ntpserver::kByteClientRequest};
  sendto(from, data, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

int run_clocks(long count, double every_ms) {
  const Stamped ns = stamped_socket(SO_TIMESTAMPNS, 1);
  const Stamped us = stamped_socket(SO_TIMESTAMP, 1);
  const Stamped ing = stamped_socket(
      SO_TIMESTAMPING, SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE);
  // A client's request on a connected socket, answered by an echo.
  const Stamped echo = stamped_socket(SO_TIMESTAMPNS, 1);
  const int client = connected_socket("127.0.0.1", echo.port);
  const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::printf("# every value in ns, against CLOCK_MONOTONIC_RAW (raw) or CLOCK_REALTIME (real),"
              " as read in this process\n");
  const std::int64_t start = read_ns(CLOCK_MONOTONIC_RAW);
  for (long i = 0; i < count; ++i) {
    sleep_until_raw(start + static_cast<std::int64_t>(static_cast<double>(i) * every_ms * 1e6));
    const std::int64_t raw = read_ns(CLOCK_MONOTONIC_RAW);
    const std::int64_t real = read_ns(CLOCK_REALTIME);
    const std::int64_t mono = read_ns(CLOCK_MONOTONIC);
    const std::int64_t boot = read_ns(CLOCK_BOOTTIME);
    const std::int64_t tai = read_ns(CLOCK_TAI);
    const std::int64_t real_coarse = read_ns(CLOCK_REALTIME_COARSE);
    const std::int64_t mono_coarse = read_ns(CLOCK_MONOTONIC_COARSE);
    timeval tv{};
    gettimeofday(&tv, nullptr);
    const std::int64_t tod = std::int64_t{tv.tv_sec} * kNs + tv.tv_usec * 1000;
    const std::int64_t whole = std::int64_t{time(nullptr)} * kNs;
    // Each stamp against a real-time reading just before its send.
    std::int64_t before = read_ns(CLOCK_REALTIME);
    send_to(sender, ns.port, 8);
    const std::int64_t stamp_ns = stamp_of_next(ns.fd, false) - before;
    before = read_ns(CLOCK_REALTIME);
    send_to(sender, us.port, 8);
    const std::int64_t stamp_us = stamp_of_next(us.fd, true) - before;
    before = read_ns(CLOCK_REALTIME);
    send_to(sender, ing.port, 8);
    const std::int64_t stamp_ing = stamp_of_next(ing.fd, false) - before;
    // The request: its send time, the echo's arrival stamp on the client.
    std::uint8_t request[48] = {ntpserver::kByteClientRequest};
    const std::int64_t t1 = read_ns(CLOCK_REALTIME);
    send(client, request, sizeof request, 0);
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    std::uint8_t got[64];
    const ssize_t n = recvfrom(echo.fd, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&peer), &plen);
    if (n > 0) sendto(echo.fd, got, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer), plen);
    const std::int64_t exchange = stamp_of_next(client, false) - t1;
    std::printf("t=%.3f real-raw=%" PRId64 " mono-raw=%" PRId64 " boot-raw=%" PRId64
                " tai-real=%" PRId64 " real_coarse-real=%" PRId64 " mono_coarse-mono=%" PRId64
                " tod-real=%" PRId64 " time-real=%" PRId64 " stampns-real=%" PRId64
                " stamp-real=%" PRId64 " stamping-real=%" PRId64 " request_round_trip=%" PRId64 "\n",
                static_cast<double>(raw - start) / 1e9, real - raw, mono - raw, boot - raw,
                tai - real, real_coarse - real, mono_coarse - mono, tod - real, whole - real,
                stamp_ns, stamp_us, stamp_ing, exchange);
    std::fflush(stdout);
  }
  return 0;
}

// ---- command line ----

constexpr const char* kUsage =
    "Usage: clock_probe poll --port N --duration S --out FILE [--rate R] [--host A] [--timeout-ms MS]\n"
    "       clock_probe wait --port N [--host A] [--timeout S]\n"
    "       clock_probe summary --series FILE --event-raw-ns NS [--label TEXT] [--rate R]\n"
    "       clock_probe summary --header\n"
    "       clock_probe intervals --series FILE --start-raw-ns NS [--label TEXT]\n"
    "                             [--minutes-from-raw-ns NS --minutes M]\n"
    "       clock_probe intervals --header\n"
    "       clock_probe model --series FILE --start-raw-ns NS --event-raw-ns NS --change SPEC\n"
    "                         [--steady-from-s S] [--label TEXT]\n"
    "       clock_probe model --header\n"
    "       clock_probe clocks [--count N] [--every-ms MS]\n"
    "(see the comment at the top of bench/clock_probe.cpp)\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  PollOptions o;
  std::string series, label = "-";
  std::int64_t event_raw = -1, start_raw = -1, minutes_from = 0;
  std::string change_spec;
  double steady_from = -1;
  bool header = false;
  double timeout_s = 30, every_ms = 200;
  int count = 10, minutes = 0;
  if (!bench::parse_options(argc, argv, 2,
                            {{"--header", &header},
                             {"--host", &o.host},
                             {"--port", &o.port, 1, 65535},
                             {"--rate", &o.rate, 0.1, 1000},
                             {"--duration", &o.duration, 0.1, 1e6},
                             {"--timeout-ms", &o.timeout_ms, 1, 10000},
                             {"--out", &o.out},
                             {"--timeout", &timeout_s, 0.1, 3600},
                             {"--series", &series},
                             {"--event-raw-ns", &event_raw},
                             {"--start-raw-ns", &start_raw},
                             {"--change", &change_spec},
                             {"--steady-from-s", &steady_from, 0, 1e6},
                             {"--minutes-from-raw-ns", &minutes_from},
                             {"--minutes", &minutes, 1, 1000},
                             {"--label", &label},
                             {"--count", &count, 1, 1e6},
                             {"--every-ms", &every_ms, 1, 60000}})) {
    return usage();
  }
  // intervals takes its start where summary takes its event
  if (mode == "intervals" && event_raw < 0) event_raw = start_raw;
  const bool have_event = event_raw >= 0;
  if (mode == "poll") {
    if (o.port == 0 || o.duration <= 0 || o.out.empty()) return usage();
    return run_poll(o);
  }
  if (mode == "wait") {
    if (o.port == 0) return usage();
    return run_wait(o.host, o.port, timeout_s);
  }
  if (mode == "summary") {
    if (header) {
      print_header();
      return 0;
    }
    if (series.empty() || !have_event) return usage();
    const Summary s = summarise(read_series(series, event_raw), 1.0 / o.rate);
    print_row(label, s);
    print_result(s);
    return 0;
  }
  if (mode == "intervals") {
    if (header) {
      print_intervals_header();
      return 0;
    }
    if (series.empty() || !have_event) return usage();
    if (minutes == 0) minutes_from = event_raw;
    print_intervals(label, sync_intervals(read_series(series, event_raw), minutes_from, event_raw, minutes));
    return 0;
  }
  if (mode == "model") {
    if (header) {
      print_model_header();
      return 0;
    }
    Change change;
    if (series.empty() || !have_event || start_raw < 0 || !parse_change(change_spec, &change)) return usage();
    const double start_t = static_cast<double>(start_raw - event_raw) / 1e9;
    print_model(label, model_figures(read_series(series, event_raw), start_t, change, steady_from));
    return 0;
  }
  if (mode == "clocks") return run_clocks(count, every_ms);
  return usage();
}
