// SPDX-License-Identifier: MIT
// accuracy_probe: how far from the host clock is the time a server on this
// host serves? It sends 48-byte client requests one at a time at a modest
// fixed rate, each stamped with T1, a real-time clock reading taken right
// before the send, and takes T4 from the kernel's arrival stamp of the reply
// (SO_TIMESTAMPNS). With the reply's T2 and T3,
//   offset = ((T2 - T1) + (T3 - T4)) / 2,  delay = (T4 - T1) - (T3 - T2).
// Every process on one host reads the same clock, so the true offset is 0
// and the measured offset is the server's error: how late (or early) its
// timestamps are against the moments they name, plus any asymmetry between
// the two directions of loopback, which is tiny.
//
// Unsynchronised replies (leap 3, stratum 16) count like any other: such a
// server serves the raw host clock, which is exactly what is measured here.
// The probe uses a socket of its own, so it can run while loadgen holds a
// load on the same server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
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
#include <string>
#include <unordered_set>
#include <vector>

#include "cli.h"
#include "packet.h"  // wire layout and big-endian helpers, header-only
#include "probe.h"

namespace {

using ntpserver::kOffLiVnMode;
using ntpserver::kOffOrigin;
using ntpserver::kOffReceive;
using ntpserver::kOffStratum;
using ntpserver::kOffTransmit;
using ntpserver::kPacketSize;
using ntpserver::kTimestampSize;

using bench::Fixed;
using bench::fixed_from_timespec;
using bench::fixed_from_wire;
using bench::fixed_to_wire;
using bench::kUnitsPerSec;
using bench::now_real;
using bench::receive_one;
using bench::Received;

// b - a in units of 2^-32 s.
std::int64_t since(Fixed a, Fixed b) { return static_cast<std::int64_t>(b - a); }

double units_to_us(double units) { return units / kUnitsPerSec * 1e6; }

// One answered request, its four times already reduced to differences.
struct Sample {
  double offset_us = 0;
  double delay_us = 0;
  bool t1_after_t2 = false;
  bool t2_after_t3 = false;
  bool t3_after_t4 = false;
};

// The pure part: offset, delay and order of one reply's four timestamps.
// The differences are taken in integers; only the small results become
// doubles, so nothing is lost to the 2^32 seconds of the current epoch.
Sample evaluate(Fixed t1, Fixed t2, Fixed t3, Fixed t4) {
  const std::int64_t d21 = since(t1, t2);  // request's way, plus the server's error
  const std::int64_t d32 = since(t2, t3);  // time inside the server
  const std::int64_t d43 = since(t3, t4);  // reply's way, minus the server's error
  const std::int64_t d41 = since(t1, t4);
  Sample s;
  s.offset_us = units_to_us((static_cast<double>(d21) - static_cast<double>(d43)) / 2.0);
  s.delay_us = units_to_us(static_cast<double>(d41) - static_cast<double>(d32));
  s.t1_after_t2 = d21 < 0;
  s.t2_after_t3 = d32 < 0;
  s.t3_after_t4 = d43 < 0;
  return s;
}

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int count = 2000;     // requests measured
  int warmup = 20;      // requests sent first and not measured
  double rate = 500.0;  // requests per second, one at a time
  double timeout_ms = 200.0;
};

struct Counts {
  std::uint64_t sent = 0;
  std::uint64_t replies = 0;       // valid replies to the request waiting
  std::uint64_t missing = 0;       // no valid reply within the time-out
  std::uint64_t wrong_origin = 0;  // a reply whose origin is no request of ours
  std::uint64_t invalid = 0;       // our origin, but not 48 bytes of mode 4
  std::uint64_t kiss = 0;          // our origin, stratum 0
  std::uint64_t late = 0;          // a reply to a request already counted missing
  std::uint64_t unsynced = 0;      // valid replies with leap 3
  std::uint64_t kernel_t4 = 0;     // T4 from the kernel's stamp, not the fallback reading
  std::uint64_t t1_after_t2 = 0;
  std::uint64_t t2_after_t3 = 0;
  std::uint64_t t3_after_t4 = 0;
  std::uint64_t out_of_order = 0;  // replies with any of the three above
  std::uint64_t send_errors = 0;
};

std::uint64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

void sleep_until_mono(std::uint64_t ns) {
  const timespec ts{static_cast<time_t>(ns / 1000000000ULL), static_cast<long>(ns % 1000000000ULL)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

class Probe {
 public:
  Probe(const Options& o, int fd) : opt_(o), fd_(fd) {}

  void run() {
    // Sends go out when due, not 50 us later.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    const std::uint64_t start = mono_ns();
    const int total = opt_.warmup + opt_.count;
    samples_.reserve(static_cast<std::size_t>(opt_.count));
    for (int i = 0; i < total; ++i) {
      sleep_until_mono(start + static_cast<std::uint64_t>(i / opt_.rate * 1e9));
      exchange(i >= opt_.warmup);
    }
  }

  const Counts& counts() const { return counts_; }
  const std::vector<Sample>& samples() const { return samples_; }

 private:
  void exchange(bool measured) {
    std::uint8_t request[kPacketSize] = {};
    request[kOffLiVnMode] = ntpserver::kByteClientRequest;
    // T1 is the last thing before the send; the reply's origin must echo it.
    const Fixed t1 = fixed_from_timespec(now_real());
    fixed_to_wire(request + kOffTransmit, t1);
    if (send(fd_, request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) {
      if (measured) {
        ++counts_.send_errors;
        ++counts_.missing;
      }
      return;
    }
    if (measured) ++counts_.sent;
    const std::uint64_t deadline = mono_ns() + static_cast<std::uint64_t>(opt_.timeout_ms * 1e6);
    for (;;) {
      const std::uint64_t now = mono_ns();
      if (now >= deadline) break;
      const std::uint64_t wait = deadline - now;
      const timespec ts{static_cast<time_t>(wait / 1000000000ULL), static_cast<long>(wait % 1000000000ULL)};
      pollfd pfd{fd_, POLLIN, 0};
      if (ppoll(&pfd, 1, &ts, nullptr) <= 0) continue;
      const Received r = receive_one(fd_);
      if (r.length < 0) continue;
      if (judge(r, t1, measured)) return;
    }
    if (measured) {
      ++counts_.missing;
      timed_out_.insert(t1);
    }
  }

  // True once the request waiting has its answer, good or bad.
  bool judge(const Received& r, Fixed t1, bool measured) {
    const bool has_origin = r.length >= static_cast<ssize_t>(kOffOrigin + kTimestampSize);
    const Fixed origin = has_origin ? fixed_from_wire(r.data + kOffOrigin) : 0;
    if (!has_origin || origin != t1) {
      if (timed_out_.erase(origin) != 0) {
        ++counts_.late;
      } else if (measured) {
        ++counts_.wrong_origin;
      }
      return false;
    }
    if (!measured) return true;
    const std::uint8_t first = r.data[kOffLiVnMode];
    if (r.length != static_cast<ssize_t>(kPacketSize) || r.truncated ||
        ntpserver::packet_mode(first) != ntpserver::kModeServer) {
      ++counts_.invalid;
      return true;
    }
    if (r.data[kOffStratum] == 0) {
      ++counts_.kiss;
      return true;
    }
    ++counts_.replies;
    if (ntpserver::packet_leap(first) == ntpserver::kLeapAlarm) ++counts_.unsynced;
    if (r.kernel_stamp) ++counts_.kernel_t4;
    const Sample s = evaluate(t1, fixed_from_wire(r.data + kOffReceive),
                              fixed_from_wire(r.data + kOffTransmit), r.t4);
    counts_.t1_after_t2 += s.t1_after_t2;
    counts_.t2_after_t3 += s.t2_after_t3;
    counts_.t3_after_t4 += s.t3_after_t4;
    counts_.out_of_order += s.t1_after_t2 || s.t2_after_t3 || s.t3_after_t4;
    samples_.push_back(s);
    return true;
  }

  const Options& opt_;
  int fd_;
  Counts counts_;
  std::vector<Sample> samples_;
  std::unordered_set<Fixed> timed_out_;
};

// Order statistics of a sorted vector, interpolated between neighbours.
double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return NAN;
  const double pos = q * static_cast<double>(sorted.size() - 1);
  const auto lo = static_cast<std::size_t>(pos);
  const std::size_t hi = std::min(lo + 1, sorted.size() - 1);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - static_cast<double>(lo));
}

struct Summary {
  double median, p5, p95, p99, min, max;
};

Summary summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {quantile(v, 0.5), quantile(v, 0.05), quantile(v, 0.95), quantile(v, 0.99),
          v.empty() ? NAN : v.front(), v.empty() ? NAN : v.back()};
}

constexpr const char* kUsage =
    "Usage: accuracy_probe --port N [--host ADDR] [--count N] [--rate R]\n"
    "                      [--warmup N] [--timeout-ms MS]\n"
    "\n"
    "Sends --warmup (default 20) and then --count (default 2000) requests, one\n"
    "at a time at R per second (default 500), to a server on this host, and\n"
    "reports the error of the time it serves (the NTP offset, whose true value\n"
    "here is 0) and the delay, in microseconds. The last line is\n"
    "machine-readable: RESULT key=value ...\n";

bool parse_options(int argc, char** argv, Options* o) {
  return bench::parse_options(argc, argv, 1,
                              {{"--host", &o->host},
                               {"--port", &o->port, 1, 65535},
                               {"--count", &o->count, 1, 1e7},
                               {"--warmup", &o->warmup, 0, 1e6},
                               {"--rate", &o->rate, 0.1, 1e5},
                               {"--timeout-ms", &o->timeout_ms, 1, 60000}}) &&
         o->port != 0;
}

int open_socket(const sockaddr_in& server) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  // Without the kernel's stamp T4 falls back to a reading after recvmsg,
  // which adds the probe's own wake-up to every delay and half of it to the
  // error; the report says how many replies had the stamp.
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void report(const Options& opt, const Counts& c, const std::vector<Sample>& samples) {
  std::vector<double> err, abs_err, delay;
  for (const Sample& s : samples) {
    err.push_back(s.offset_us);
    abs_err.push_back(std::fabs(s.offset_us));
    delay.push_back(s.delay_us);
  }
  const Summary e = summarise(err), a = summarise(abs_err), d = summarise(delay);
  const std::uint64_t bad = c.missing + c.wrong_origin + c.invalid + c.kiss;
  std::printf("%s:%d  %d requests at %.0f/s, one at a time (after %d not measured)\n",
              opt.host.c_str(), opt.port, opt.count, opt.rate, opt.warmup);
  std::printf("replies %" PRIu64 " (%" PRIu64 " unsynchronised, %" PRIu64
              " with the kernel's T4)  bad %" PRIu64 ": missing %" PRIu64 ", wrong origin %" PRIu64
              ", invalid %" PRIu64 ", kiss %" PRIu64 "  (late %" PRIu64 ")\n",
              c.replies, c.unsynced, c.kernel_t4, bad, c.missing, c.wrong_origin, c.invalid, c.kiss,
              c.late);
  std::printf("T1 <= T2 <= T3 <= T4 broken by %" PRIu64 " replies (T1 > T2: %" PRIu64
              ", T2 > T3: %" PRIu64 ", T3 > T4: %" PRIu64 ")\n",
              c.out_of_order, c.t1_after_t2, c.t2_after_t3, c.t3_after_t4);
  std::printf("error us:    median %.3f  p5 %.3f  p95 %.3f  p99 %.3f  min %.3f  max %.3f\n",
              e.median, e.p5, e.p95, e.p99, e.min, e.max);
  std::printf("|error| us:  median %.3f  p95 %.3f  p99 %.3f  max %.3f\n", a.median, a.p95, a.p99,
              a.max);
  std::printf("delay us:    median %.3f  p99 %.3f  max %.3f\n", d.median, d.p99, d.max);
  std::printf("RESULT sent=%" PRIu64 " replies=%" PRIu64 " bad=%" PRIu64 " missing=%" PRIu64
              " wrong_origin=%" PRIu64 " invalid=%" PRIu64 " kiss=%" PRIu64 " late=%" PRIu64
              " unsynced=%" PRIu64 " kernel_t4=%" PRIu64 " out_of_order=%" PRIu64
              " t1_after_t2=%" PRIu64 " t2_after_t3=%" PRIu64 " t3_after_t4=%" PRIu64
              " err_median_us=%.3f err_p5_us=%.3f err_p95_us=%.3f err_p99_us=%.3f"
              " err_min_us=%.3f err_max_us=%.3f abs_median_us=%.3f abs_p95_us=%.3f"
              " abs_p99_us=%.3f abs_max_us=%.3f delay_median_us=%.3f delay_p99_us=%.3f\n",
              c.sent, c.replies, bad, c.missing, c.wrong_origin, c.invalid, c.kiss, c.late,
              c.unsynced, c.kernel_t4, c.out_of_order, c.t1_after_t2, c.t2_after_t3,
              c.t3_after_t4, e.median, e.p5, e.p95, e.p99, e.min, e.max, a.median, a.p95, a.p99,
              a.max, d.median, d.p99);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parse_options(argc, argv, &opt)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(opt.port));
  if (inet_pton(AF_INET, opt.host.c_str(), &server.sin_addr) != 1) {
    std::fprintf(stderr, "accuracy_probe: not an IPv4 address: %s\n", opt.host.c_str());
    return 2;
  }
  const int fd = open_socket(server);
  if (fd < 0) {
    std::fprintf(stderr, "accuracy_probe: socket: %s\n", std::strerror(errno));
    return 1;
  }
  Probe probe(opt, fd);
  probe.run();
  close(fd);
  report(opt, probe.counts(), probe.samples());
  return probe.counts().replies > 0 ? 0 : 1;
}
