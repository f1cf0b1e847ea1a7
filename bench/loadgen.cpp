// SPDX-License-Identifier: MIT
// loadgen: drives an NTP server with 48-byte client requests and measures
// what comes back. Closed loop (W requests in flight) or open loop (a fixed
// rate R), from T threads, each with its own connected socket; requests and
// replies move in batches through sendmmsg/recvmmsg so that the generator
// stays cheaper per packet than the server it measures.
//
// Every request carries a unique transmit timestamp; a reply is matched by
// its origin timestamp and counts only when it is 48 bytes of mode 4 that
// echo a request still waiting. Only requests sent inside the measurement
// window (after the warm-up) are counted; each ends as a reply (with its
// round-trip time), as invalid, or as lost once the time-out passes.
//
// With --judge, every reply is also judged against the true clock, the
// loader's own: T1 is the real time read just before the batch of its
// request went out, T4 the kernel's receive stamp (SO_TIMESTAMPNS), so
// error = ((T2 - T1) + (T3 - T4)) / 2 and delay = (T4 - T1) - (T3 - T2). A
// synchronised reply (LI != 3) is beyond its bound when |error| > root
// delay / 2 + root dispersion + delay / 2, the delay taken as 0 when it
// comes out negative (as a client that clamps it would). --bad-log FILE
// lists those replies, and every reply whose delay comes out negative (a
// line that ends in "negative"), --timeline FILE counts the replies every
// 100 ms;
// both time them on CLOCK_MONOTONIC_RAW, as the clock shim's log does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "probe.h"      // fixed-point NTP timestamps
#include "timestamp.h"  // big-endian helpers, header-only

namespace {

constexpr unsigned kBatch = 64;
constexpr std::size_t kPacket = 48;
constexpr std::size_t kReceiveRoom = 64;  // room to notice a reply longer than 48 bytes
constexpr int kSocketBuffer = 4 << 20;
constexpr std::uint64_t kUnixToNtp = 2208988800ULL;

std::uint64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

using ntpserver::load_be32;
using ntpserver::store_be32;

// Round-trip times in nanoseconds: exact below 128 ns, then 64 buckets per
// power of two (within 1.6 %), up to 2^40 ns.
class Histogram {
 public:
  static constexpr unsigned kExact = 128;
  static constexpr unsigned kSub = 64;
  static constexpr unsigned kTopBit = 40;
  static constexpr unsigned kSize = kExact + (kTopBit - 7) * kSub;

  void add(std::uint64_t ns) {
    ++counts_[index(ns)];
    ++total_;
    max_ = std::max(max_, ns);
  }
  void merge(const Histogram& o) {
    for (unsigned i = 0; i < kSize; ++i) counts_[i] += o.counts_[i];
    total_ += o.total_;
    max_ = std::max(max_, o.max_);
  }
  std::uint64_t total() const { return total_; }
  std::uint64_t max() const { return max_; }
  // The value below which a fraction q of the samples fall (bucket middle).
  double quantile(double q) const {
    if (total_ == 0) return 0.0;
    const auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total_)));
    std::uint64_t seen = 0;
    for (unsigned i = 0; i < kSize; ++i) {
      seen += counts_[i];
      if (seen >= std::max<std::uint64_t>(rank, 1)) return middle(i);
    }
    return static_cast<double>(max_);
  }

 private:
  static unsigned index(std::uint64_t ns) {
    if (ns < kExact) return static_cast<unsigned>(ns);
    ns = std::min(ns, (std::uint64_t{1} << kTopBit) - 1);
    const unsigned top = 63u - static_cast<unsigned>(std::countl_zero(ns));
    const unsigned sub = static_cast<unsigned>(ns >> (top - 6)) & (kSub - 1);
    return kExact + (top - 7) * kSub + sub;
  }
  static double middle(unsigned i) {
    if (i < kExact) return i;
    const unsigned top = (i - kExact) / kSub + 7;
    const unsigned sub = (i - kExact) % kSub;
    const double width = std::ldexp(1.0, static_cast<int>(top) - 6);
    return (kSub + sub) * width + width / 2.0;
  }
  std::array<std::uint64_t, kSize> counts_{};
  std::uint64_t total_ = 0;
  std::uint64_t max_ = 0;
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int threads = 1;
  int inflight = 64;   // closed loop: requests in flight over all threads
  double rate = 0.0;   // open loop when > 0: requests per second over all threads
  double duration = 3.0;
  double warmup = 0.25;
  double timeout_ms = 200.0;
  bool probe = false;
  bool judge = false;
  std::string bad_log;
  std::string timeline;
};

std::int64_t raw_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// What --judge finds in one reply.
struct Verdict {
  bool synced = false, beyond = false, negative_delay = false;
  double err_us = 0, bound_us = 0, delay_us = 0, root_delay_us = 0, root_disp_us = 0;
  int li = 0;
};

double us_between(bench::Fixed a, bench::Fixed b) {  // b - a
  return static_cast<double>(static_cast<std::int64_t>(b - a)) / bench::kUnitsPerSec * 1e6;
}

double short_us(const std::uint8_t* p) {  // an NTP short format value, in us
  return static_cast<double>(load_be32(p)) / 65536.0 * 1e6;
}

Verdict judge_reply(const std::uint8_t* r, bench::Fixed t1, bench::Fixed t4) {
  Verdict v;
  const bench::Fixed t2 = bench::fixed_from_wire(r + 32);
  const bench::Fixed t3 = bench::fixed_from_wire(r + 40);
  v.li = r[0] >> 6;
  v.synced = v.li != 3;
  v.err_us = (us_between(t1, t2) + us_between(t4, t3)) / 2;
  v.delay_us = us_between(t1, t4) - us_between(t2, t3);
  v.negative_delay = v.delay_us < 0;
  v.root_delay_us = short_us(r + 4);
  v.root_disp_us = short_us(r + 8);
  v.bound_us = v.root_delay_us / 2 + v.root_disp_us + std::max(v.delay_us, 0.0) / 2;
  v.beyond = v.synced && std::fabs(v.err_us) > v.bound_us;
  return v;
}

// Replies per 100 ms of CLOCK_MONOTONIC_RAW, for --timeline.
struct Bucket {
  std::uint64_t replies = 0, synced = 0, beyond = 0;
  double worst_err_us = 0;  // the largest |error| of a synchronised reply
};
constexpr std::int64_t kBucketNs = 100000000;

struct Stats {
  std::uint64_t sent = 0;      // requests sent in the window
  std::uint64_t replies = 0;   // ... answered with a valid reply
  std::uint64_t lost = 0;      // ... with no reply within the time-out
  std::uint64_t invalid = 0;   // ... answered with a wrong length or mode
  std::uint64_t stray = 0;     // replies that matched nothing waiting (late, duplicate, foreign)
  std::uint64_t send_errors = 0;
  std::uint64_t all_replies = 0;  // valid replies over the whole run, warm-up and tail included
  Histogram rtt;
  // --judge: the replies in the window
  std::uint64_t synced = 0, beyond = 0, negative_delay = 0, unstamped = 0;
  double worst_err_us = 0, worst_excess_us = 0;
};

// One request waiting for its reply. The ring is indexed by sequence number;
// requests go out in sequence order, so they also time out in that order.
struct Pending {
  std::uint64_t seq = 0;
  std::uint64_t sent_ns = 0;
  bench::Fixed t1 = 0;  // --judge: the real time before its batch went out
  bool waiting = false;
  bool counted = false;  // sent inside the window
};

// The server's IPv4 or IPv6 socket address.
struct Server {
  sockaddr_storage address{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

class Worker {
 public:
  Worker(const Options& o, const Server& server, unsigned inflight, double rate,
         std::uint64_t t0)
      : opt_(o), server_(server), inflight_(inflight), rate_(rate), t0_(t0) {
    // The ring must outlast the time-out at the highest rate we can reach.
    ring_.reset(new Pending[kRing]);
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    base_sec_ = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) + kUnixToNtp);
  }

  bool open_socket() {
    fd_ = socket(server_.address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // Past rmem_max only root gets its way; either is fine.
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    }
    if (setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
      setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    }
    const int on = 1;
    if (opt_.judge && setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) return false;
    return connect(fd_, server_.get(), server_.length) == 0;
  }

  // --bad-log and --timeline: where the worker writes (each its own).
  void set_outputs(std::FILE* bad_log, std::int64_t start_raw) {
    bad_log_ = bad_log;
    start_raw_ = start_raw;
  }
  const std::vector<Bucket>& buckets() const { return buckets_; }

  ~Worker() {
    if (fd_ >= 0) close(fd_);
  }

  void run() {
    // Wake-ups for the next fixed-rate send come when asked, not 50 us later.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    const std::uint64_t window_start = t0_ + ns(opt_.warmup);
    window_end_ = window_start + ns(opt_.duration);
    const std::uint64_t timeout = ns(opt_.timeout_ms / 1000.0);
    const std::uint64_t hard_end = window_end_ + timeout + ns(0.05);
    window_start_ = window_start;
    for (;;) {
      std::uint64_t now = mono_ns();
      expire(now, timeout);
      if (now >= hard_end || (now >= window_end_ && outstanding_ == 0)) break;
      std::uint64_t next_due = now + ns(0.01);
      if (now < window_end_) {
        if (rate_ > 0.0) {
          const auto due = static_cast<std::uint64_t>(static_cast<double>(now - t0_) * 1e-9 * rate_) + 1;
          if (due > next_seq_) send(now, due - next_seq_);
          const auto next = t0_ + static_cast<std::uint64_t>(static_cast<double>(next_seq_) / rate_ * 1e9);
          next_due = std::min(next_due, std::max(next, now));
        } else if (outstanding_ < inflight_) {
          send(now, inflight_ - outstanding_);
        }
      }
      wait_and_receive(now, next_due);
    }
    for (std::uint64_t s = oldest_; s < next_seq_; ++s) {
      Pending& p = ring_[s % kRing];
      if (p.waiting && p.seq == s && p.counted) ++stats_.lost;
    }
  }

  const Stats& stats() const { return stats_; }

 private:
  static constexpr std::uint64_t kRing = 1u << 18;
  static constexpr std::uint64_t kMaxBadLines = 1000000;  // per worker
  static constexpr std::size_t kMaxBuckets = 36000;       // an hour

  static std::uint64_t ns(double seconds) { return static_cast<std::uint64_t>(seconds * 1e9); }

  // The transmit timestamp names the request: a plausible NTP time whose
  // low bits are the sequence number.
  void stamp(std::uint8_t* p, std::uint64_t seq) const {
    store_be32(p, base_sec_ + static_cast<std::uint32_t>(seq >> 32));
    store_be32(p + 4, static_cast<std::uint32_t>(seq));
  }
  std::uint64_t sequence_of(const std::uint8_t* p) const {
    return (std::uint64_t{load_be32(p) - base_sec_} << 32) | load_be32(p + 4);
  }

  void send(std::uint64_t now, std::uint64_t count) {
    while (count > 0) {
      const unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(count, kBatch));
      for (unsigned i = 0; i < n; ++i) {
        std::uint8_t* req = out_buf_[i];
        std::memset(req, 0, kPacket);
        req[0] = 0x23;  // LI 0, VN 4, mode 3
        stamp(req + 40, next_seq_ + i);
        out_iov_[i] = {req, kPacket};
        std::memset(&out_[i], 0, sizeof out_[i]);
        out_[i].msg_hdr.msg_iov = &out_iov_[i];
        out_[i].msg_hdr.msg_iovlen = 1;
      }
      const bench::Fixed t1 = opt_.judge ? bench::fixed_from_timespec(bench::now_real()) : 0;
      const int sent = sendmmsg(fd_, out_, n, 0);
      if (sent <= 0) {
        if (now >= window_start_) stats_.send_errors += n;
        // A refused or full socket: give the next round another try.
        if (rate_ > 0.0) next_seq_ += n;
        return;
      }
      for (int i = 0; i < sent; ++i) {
        const std::uint64_t seq = next_seq_++;
        Pending& p = ring_[seq % kRing];
        if (p.waiting) {  // older than the whole ring: long past its time-out
          if (p.counted) ++stats_.lost;
          --outstanding_;
        }
        p.seq = seq;
        p.sent_ns = now;
        p.t1 = t1;
        p.waiting = true;
        p.counted = now >= window_start_ && now < window_end_;
        if (p.counted) ++stats_.sent;
        ++outstanding_;
      }
      count -= static_cast<unsigned>(sent);
      if (static_cast<unsigned>(sent) < n) return;
    }
  }

  void wait_and_receive(std::uint64_t now, std::uint64_t until) {
    const std::uint64_t wait = until > now ? until - now : 0;
    timespec ts{static_cast<time_t>(wait / 1000000000ULL), static_cast<long>(wait % 1000000000ULL)};
    pollfd pfd{fd_, POLLIN, 0};
    if (ppoll(&pfd, 1, &ts, nullptr) <= 0) return;
    for (;;) {
      for (unsigned i = 0; i < kBatch; ++i) {
        in_iov_[i] = {in_buf_[i], kReceiveRoom};
        std::memset(&in_[i], 0, sizeof in_[i]);
        in_[i].msg_hdr.msg_iov = &in_iov_[i];
        in_[i].msg_hdr.msg_iovlen = 1;
        if (opt_.judge) {
          in_[i].msg_hdr.msg_control = in_control_[i];
          in_[i].msg_hdr.msg_controllen = sizeof in_control_[i];
        }
      }
      const int got = recvmmsg(fd_, in_, kBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) return;
      const std::uint64_t at = mono_ns();
      for (int i = 0; i < got; ++i) take(in_buf_[i], in_[i].msg_len, in_[i].msg_hdr, at);
      if (static_cast<unsigned>(got) < kBatch) return;
    }
  }

  void take(const std::uint8_t* r, unsigned length, const msghdr& m, std::uint64_t at) {
    const int flags = m.msg_flags;
    if (length < 48) {
      ++stats_.stray;
      return;
    }
    const std::uint64_t seq = sequence_of(r + 24);
    Pending& p = ring_[seq % kRing];
    if (seq >= next_seq_ || !p.waiting || p.seq != seq) {
      ++stats_.stray;
      return;
    }
    p.waiting = false;
    --outstanding_;
    const bool valid = length == kPacket && (flags & MSG_TRUNC) == 0 && (r[0] & 7) == 4;
    if (valid) ++stats_.all_replies;
    if (!p.counted) return;
    if (!valid) {
      ++stats_.invalid;
      return;
    }
    ++stats_.replies;
    stats_.rtt.add(at - p.sent_ns);
    if (opt_.judge) judge(r, p.t1, m);
  }

  void judge(const std::uint8_t* r, bench::Fixed t1, const msghdr& m) {
    bench::Fixed t4 = 0;
    msghdr rx = m;
    for (cmsghdr* c = CMSG_FIRSTHDR(&rx); c != nullptr; c = CMSG_NXTHDR(&rx, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
          c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        t4 = bench::fixed_from_timespec(stamp);
      }
    }
    if (t4 == 0) {
      ++stats_.unstamped;
      return;
    }
    const Verdict v = judge_reply(r, t1, t4);
    const std::int64_t now = (bad_log_ != nullptr || !opt_.timeline.empty()) ? raw_ns() : 0;
    if (v.negative_delay && ++stats_.negative_delay <= kMaxBadLines && bad_log_ != nullptr) {
      std::fprintf(bad_log_, "%" PRId64 " %.3f %.3f %.3f %d %.3f %.3f negative\n", now, v.err_us,
                   v.bound_us, v.delay_us, v.li, v.root_delay_us, v.root_disp_us);
    }
    if (!opt_.timeline.empty()) {
      const auto index = static_cast<std::size_t>(std::max<std::int64_t>(0, (now - start_raw_) / kBucketNs));
      if (index < kMaxBuckets) {
        if (buckets_.size() <= index) buckets_.resize(index + 1);
        Bucket& b = buckets_[index];
        ++b.replies;
        if (v.synced) {
          ++b.synced;
          b.worst_err_us = std::max(b.worst_err_us, std::fabs(v.err_us));
        }
        if (v.beyond) ++b.beyond;
      }
    }
    if (!v.synced) return;
    ++stats_.synced;
    stats_.worst_err_us = std::max(stats_.worst_err_us, std::fabs(v.err_us));
    if (!v.beyond) return;
    ++stats_.beyond;
    stats_.worst_excess_us = std::max(stats_.worst_excess_us, std::fabs(v.err_us) - v.bound_us);
    if (bad_log_ != nullptr && stats_.beyond <= kMaxBadLines) {
      std::fprintf(bad_log_, "%" PRId64 " %.3f %.3f %.3f %d %.3f %.3f\n", now, v.err_us, v.bound_us,
                   v.delay_us, v.li, v.root_delay_us, v.root_disp_us);
    }
  }

  void expire(std::uint64_t now, std::uint64_t timeout) {
    while (oldest_ < next_seq_) {
      Pending& p = ring_[oldest_ % kRing];
      if (p.waiting && p.seq == oldest_) {
        if (now - p.sent_ns < timeout) return;
        p.waiting = false;
        --outstanding_;
        if (p.counted) ++stats_.lost;
      }
      ++oldest_;
    }
  }

  const Options& opt_;
  Server server_;
  unsigned inflight_;
  double rate_;
  std::uint64_t t0_;
  std::uint64_t window_start_ = 0;
  std::uint64_t window_end_ = 0;
  std::uint32_t base_sec_ = 0;
  int fd_ = -1;
  std::unique_ptr<Pending[]> ring_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t oldest_ = 0;
  std::uint64_t outstanding_ = 0;
  Stats stats_;
  std::uint8_t out_buf_[kBatch][kPacket];
  iovec out_iov_[kBatch];
  mmsghdr out_[kBatch];
  std::uint8_t in_buf_[kBatch][kReceiveRoom];
  alignas(cmsghdr) char in_control_[kBatch][CMSG_SPACE(sizeof(timespec)) + 32];
  std::FILE* bad_log_ = nullptr;
  std::int64_t start_raw_ = 0;
  std::vector<Bucket> buckets_;
  iovec in_iov_[kBatch];
  mmsghdr in_[kBatch];
};

constexpr const char* kUsage =
    "Usage: loadgen --port N [--host ADDR] [--threads T] [--inflight W | --rate R]\n"
    "               [--duration S] [--warmup S] [--timeout-ms MS]\n"
    "               [--judge] [--bad-log FILE] [--timeline FILE]\n"
    "       loadgen --port N [--host ADDR] --probe\n"
    "\n"
    "Closed loop keeps W requests in flight (default 64, shared by the threads);\n"
    "--rate sends R requests per second in all instead. Only requests sent in the\n"
    "D seconds after the warm-up count. The last line is machine-readable:\n"
    "RESULT key=value ... --probe waits up to 5 s for one valid reply (exit 0).\n"
    "--judge judges every reply against this host's clock (see the top of\n"
    "bench/loadgen.cpp); --bad-log and --timeline (which imply it) list the\n"
    "replies beyond their bound and count the replies every 100 ms.\n";

bool parse_options(int argc, char** argv, Options* o) {
  if (!bench::parse_options(argc, argv, 1,
                            {{"--host", &o->host},
                             {"--port", &o->port, 1, 65535},
                             {"--threads", &o->threads, 1, 64},
                             {"--inflight", &o->inflight, 1, 65536},
                             {"--rate", &o->rate, 1, 1e8},
                             {"--duration", &o->duration, 0.01, 3600},
                             {"--warmup", &o->warmup, 0, 60},
                             {"--timeout-ms", &o->timeout_ms, 1, 60000},
                             {"--probe", &o->probe},
                             {"--judge", &o->judge},
                             {"--bad-log", &o->bad_log},
                             {"--timeline", &o->timeline}})) {
    return false;
  }
  if (!o->bad_log.empty() || !o->timeline.empty()) o->judge = true;
  return o->port != 0 && o->inflight >= o->threads;
}

int probe(const Server& server) {
  const int fd = socket(server.address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, server.get(), server.length) != 0) return 1;
  const std::uint64_t end = mono_ns() + 5000000000ULL;
  int rc = 1;
  for (std::uint32_t n = 1; rc != 0 && mono_ns() < end; ++n) {
    std::uint8_t req[kPacket] = {0x23};
    store_be32(req + 44, n);
    [[maybe_unused]] const ssize_t s = ::send(fd, req, sizeof req, 0);
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    std::uint8_t reply[kReceiveRoom];
    const ssize_t got = recv(fd, reply, sizeof reply, MSG_DONTWAIT);
    if (got == 48 && (reply[0] & 7) == 4) rc = 0;
    if (rc != 0) usleep(50000);
  }
  close(fd);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parse_options(argc, argv, &opt)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  Server server;
  const auto port = htons(static_cast<std::uint16_t>(opt.port));
  auto* v4 = reinterpret_cast<sockaddr_in*>(&server.address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&server.address);
  if (inet_pton(AF_INET, opt.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = port;
    server.length = sizeof *v4;
  } else if (inet_pton(AF_INET6, opt.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = port;
    server.length = sizeof *v6;
  } else {
    std::fprintf(stderr, "loadgen: not an IPv4 or IPv6 address: %s\n", opt.host.c_str());
    return 2;
  }
  if (opt.probe) return probe(server);

  std::FILE* bad_log = nullptr;
  if (!opt.bad_log.empty() && (bad_log = std::fopen(opt.bad_log.c_str(), "w")) == nullptr) {
    std::fprintf(stderr, "loadgen: cannot write %s: %s\n", opt.bad_log.c_str(), std::strerror(errno));
    return 1;
  }
  if (bad_log != nullptr) {
    std::fputs("# raw_ns err_us bound_us delay_us li root_delay_us root_disp_us\n", bad_log);
  }
  const std::uint64_t t0 = mono_ns();
  const std::int64_t start_raw = raw_ns();
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < opt.threads; ++t) {
    // W and R are shared out as evenly as they divide.
    const unsigned w = static_cast<unsigned>(opt.inflight / opt.threads + (t < opt.inflight % opt.threads));
    workers.push_back(std::make_unique<Worker>(opt, server, w, opt.rate / opt.threads, t0));
    workers.back()->set_outputs(bad_log, start_raw);
    if (!workers.back()->open_socket()) {
      std::fprintf(stderr, "loadgen: socket: %s\n", std::strerror(errno));
      return 1;
    }
  }
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&w] { w->run(); });
  for (auto& t : threads) t.join();

  Stats all;
  for (const auto& w : workers) {
    const Stats& s = w->stats();
    all.sent += s.sent;
    all.replies += s.replies;
    all.lost += s.lost;
    all.invalid += s.invalid;
    all.stray += s.stray;
    all.send_errors += s.send_errors;
    all.all_replies += s.all_replies;
    all.rtt.merge(s.rtt);
    all.synced += s.synced;
    all.beyond += s.beyond;
    all.negative_delay += s.negative_delay;
    all.unstamped += s.unstamped;
    all.worst_err_us = std::max(all.worst_err_us, s.worst_err_us);
    all.worst_excess_us = std::max(all.worst_excess_us, s.worst_excess_us);
  }
  // The threads share one log, written a line at a time (stdio locks it).
  if (bad_log != nullptr && std::fclose(bad_log) != 0) {
    std::fprintf(stderr, "loadgen: cannot write %s\n", opt.bad_log.c_str());
    return 1;
  }
  if (!opt.timeline.empty()) {
    std::FILE* f = std::fopen(opt.timeline.c_str(), "w");
    if (f == nullptr) {
      std::fprintf(stderr, "loadgen: cannot write %s: %s\n", opt.timeline.c_str(), std::strerror(errno));
      return 1;
    }
    std::fprintf(f, "# raw_ns (start of 100 ms) replies synced beyond worst_err_us\n");
    std::size_t n = 0;
    for (const auto& w : workers) n = std::max(n, w->buckets().size());
    for (std::size_t i = 0; i < n; ++i) {
      Bucket b;
      for (const auto& w : workers) {
        if (i >= w->buckets().size()) continue;
        const Bucket& o = w->buckets()[i];
        b.replies += o.replies;
        b.synced += o.synced;
        b.beyond += o.beyond;
        b.worst_err_us = std::max(b.worst_err_us, o.worst_err_us);
      }
      std::fprintf(f, "%" PRId64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %.3f\n",
                   start_raw + static_cast<std::int64_t>(i) * kBucketNs, b.replies, b.synced, b.beyond,
                   b.worst_err_us);
    }
    if (std::fclose(f) != 0) return 1;
  }
  const double per_sec = static_cast<double>(all.replies) / opt.duration;
  const double loss_pct = all.sent ? 100.0 * static_cast<double>(all.lost) / static_cast<double>(all.sent) : 0.0;
  const double p50 = all.rtt.quantile(0.50) / 1000.0;
  const double p99 = all.rtt.quantile(0.99) / 1000.0;
  const double p999 = all.rtt.quantile(0.999) / 1000.0;
  const double max = static_cast<double>(all.rtt.max()) / 1000.0;
  const char* mode = opt.rate > 0 ? "open" : "closed";
  if (opt.rate > 0) {
    std::printf("%s:%d  open loop at %.0f requests/s, %d thread(s), %.2f s\n", opt.host.c_str(),
                opt.port, opt.rate, opt.threads, opt.duration);
  } else {
    std::printf("%s:%d  closed loop, %d in flight, %d thread(s), %.2f s\n", opt.host.c_str(),
                opt.port, opt.inflight, opt.threads, opt.duration);
  }
  std::printf("sent %" PRIu64 "  replies %" PRIu64 " (%.0f/s)  lost %" PRIu64 " (%.4f %%)  invalid %" PRIu64
              "  stray %" PRIu64 "  send errors %" PRIu64 "\n",
              all.sent, all.replies, per_sec, all.lost, loss_pct, all.invalid, all.stray, all.send_errors);
  std::printf("round trip us: p50 %.1f  p99 %.1f  p99.9 %.1f  max %.1f\n", p50, p99, p999, max);
  if (opt.judge) {
    std::printf("judged: synchronised %" PRIu64 "  beyond their bound %" PRIu64 " (worst |error| %.1f us,"
                " worst excess %.1f us)  negative delay %" PRIu64 "  without a kernel stamp %" PRIu64 "\n",
                all.synced, all.beyond, all.worst_err_us, all.worst_excess_us, all.negative_delay,
                all.unstamped);
  }
  std::printf("RESULT mode=%s threads=%d inflight=%d rate=%.0f duration_s=%.3f sent=%" PRIu64
              " replies=%" PRIu64 " replies_per_s=%.0f lost=%" PRIu64 " loss_pct=%.4f invalid=%" PRIu64
              " stray=%" PRIu64 " send_errors=%" PRIu64 " all_replies=%" PRIu64
              " p50_us=%.1f p99_us=%.1f p999_us=%.1f max_us=%.1f",
              mode, opt.threads, opt.rate > 0 ? 0 : opt.inflight, opt.rate, opt.duration, all.sent,
              all.replies, per_sec, all.lost, loss_pct, all.invalid, all.stray, all.send_errors,
              all.all_replies, p50, p99, p999, max);
  if (opt.judge) {
    std::printf(" synced=%" PRIu64 " beyond=%" PRIu64 " worst_err_us=%.3f worst_excess_us=%.3f"
                " negative_delay=%" PRIu64 " unstamped=%" PRIu64,
                all.synced, all.beyond, all.worst_err_us, all.worst_excess_us, all.negative_delay,
                all.unstamped);
  }
  std::printf("\n");
  return all.replies > 0 ? 0 : 1;
}
