// SPDX-License-Identifier: MIT
// Starting and stopping the server over and over, with and without an
// upstream, and stopping it while a sync waits on a silent upstream: every
// cycle serves, every stop returns within its bound, a sync in flight
// included, and no descriptor, thread or memory is left behind.
#include <gtest/gtest.h>
#include <ntpserver.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>

#include "net.h"
#include "process.h"
#include "responder.h"

namespace {

using Clock = std::chrono::steady_clock;

// Generous, so that a loaded machine passes: a stop wakes the server thread
// at once and normally returns in well under a millisecond.
constexpr double kStopBoundMs = 1000.0;

struct Snapshot {
  int fds;
  int threads;
  long rss_kib;
};

Snapshot snapshot() {
  return {ntptest::open_fd_count(), ntptest::thread_count(), ntptest::resident_kib()};
}

struct StopTimes {
  int count = 0;
  double total_ms = 0.0;
  double worst_ms = 0.0;
  void add(double ms) {
    ++count;
    total_ms += ms;
    if (ms > worst_ms) worst_ms = ms;
  }
};

double timed_stop_ms(int* rc) {
  const auto t0 = Clock::now();
  *rc = ntp_stop();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

enum class Upstream { none, answering, rejected };
constexpr const char* kUpstreamNames[] = {"none", "answering", "rejected"};

class Churn : public ::testing::Test {
 protected:
  Churn() {
    ntptest::UpstreamBehaviour kiss;
    kiss.stratum = 0;  // a kiss of death
    rejecting_.answer_as_upstream(kiss);
  }

  // One cycle: set the upstream, start, get one reply, stop.
  void cycle(Upstream upstream, StopTimes* times) {
    switch (upstream) {
      case Upstream::none:
        ASSERT_EQ(ntp_set_upstream(nullptr, 0, 0), 0);
        break;
      case Upstream::answering:
        ASSERT_EQ(ntp_set_upstream("127.0.0.1", answering_.port(), 16), 0);
        break;
      case Upstream::rejected:
        // Its reply comes at once and is rejected: the sync fails at once. (A
        // refused port would not do: the sync waits its 5 s past an ICMP
        // error, and the stop with it.)
        ASSERT_EQ(ntp_set_upstream("127.0.0.1", rejecting_.port(), 16), 0);
        break;
    }
    ASSERT_EQ(ntp_start(port_), 0) << ntp_last_error();
    ASSERT_EQ(ntp_status(), 1);
    const auto request = ntptest::client_request(++transmit_);
    std::array<std::uint8_t, 48> reply{};
    ASSERT_EQ(ntptest::exchange(port_, request.data(), request.size(), &reply), 48);
    EXPECT_EQ(reply[0] & 7, 4);
    int rc = -99;
    const double ms = timed_stop_ms(&rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(ntp_status(), 0);
    EXPECT_LT(ms, kStopBoundMs) << "cycle " << cycles_ << ", upstream "
                                << kUpstreamNames[static_cast<int>(upstream)];
    times->add(ms);
    ++cycles_;
  }

  ntptest::Responder answering_;
  ntptest::Responder rejecting_;
  const int port_ = ntptest::free_udp_port();
  std::uint64_t transmit_ = 0x1234567800000000ULL;
  int cycles_ = 0;
};

TEST_F(Churn, ThousandStartStopCyclesLeaveNothingBehind) {
  constexpr int kCycles = 1000;
  StopTimes times[3];
  // The first cycles of each kind bring thread stacks, the resolver and the
  // allocator's pools into use.
  for (int i = 0; i < 30; ++i) {
    ASSERT_NO_FATAL_FAILURE(cycle(static_cast<Upstream>(i % 3), &times[i % 3]));
  }
  for (StopTimes& t : times) t = StopTimes{};
  const Snapshot before = snapshot();
  const auto t0 = Clock::now();
  for (int i = 0; i < kCycles; ++i) {
    ASSERT_NO_FATAL_FAILURE(cycle(static_cast<Upstream>(i % 3), &times[i % 3]));
  }
  const double elapsed_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const Snapshot after = snapshot();

  std::printf("churn: %d cycles in %.0f ms (%.2f ms each)", kCycles, elapsed_ms,
              elapsed_ms / kCycles);
  for (int k = 0; k < 3; ++k) {
    std::printf("; upstream %s: %d stops, mean %.3f ms, worst %.3f ms", kUpstreamNames[k],
                times[k].count, times[k].total_ms / times[k].count, times[k].worst_ms);
  }
  std::printf("; upstream requests seen %d; fds %d -> %d, threads %d -> %d, VmRSS %ld -> %ld KiB\n",
              answering_.request_count(), before.fds, after.fds, before.threads, after.threads,
              before.rss_kib, after.rss_kib);

  EXPECT_EQ(after.fds, before.fds);
  EXPECT_EQ(after.threads, before.threads);
  if (ntptest::resident_memory_is_meaningful()) {
    EXPECT_LE(after.rss_kib - before.rss_kib, 1024);
  }
}

// Each row starts the server `stops` times with a silent upstream and stops
// it while the sync thread's query waits there: the stop ends that wait,
// well before its 5 s are out. A warmed row first runs one
// sync that completes, so that everything made on first use (thread stacks,
// the allocator's pools) exists before the snapshot, and then compares
// threads and memory too; the first row runs before any server has started
// in this process, where only descriptors can be compared.
TEST_F(Churn, StopEndsASyncInFlightAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    bool warmed;
    int stops;
  };
  const Case cases[] = {
      {"the first start in this process", false, 1},
      {"warmed, three times", true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.warmed) {
      // The stop waits for the warm-up's sync: a stop issued before the sync
      // thread got to run would rightly skip it.
      ASSERT_EQ(ntp_set_upstream("127.0.0.1", answering_.port(), 16), 0);
      ASSERT_EQ(ntp_start(port_), 0) << ntp_last_error();
      ASSERT_TRUE(answering_.wait_for_requests(1, 2000));
      ASSERT_EQ(ntp_stop(), 0);
    }
    ntptest::Responder silent;
    silent.stay_silent();
    const Snapshot before = snapshot();
    ASSERT_EQ(ntp_set_upstream("127.0.0.1", silent.port(), 0), 0);
    StopTimes times;
    for (int i = 1; i <= c.stops; ++i) {
      ASSERT_EQ(ntp_start(port_), 0) << ntp_last_error();
      // The upstream has the sync thread's request: the thread now sits in
      // the query's receive until its time-out.
      ASSERT_TRUE(silent.wait_for_requests(i, 2000));
      int rc = -99;
      const double ms = timed_stop_ms(&rc);
      ASSERT_EQ(rc, 0);
      EXPECT_LT(ms, kStopBoundMs) << "stop " << i;
      EXPECT_EQ(ntp_status(), 0) << "stop " << i;
      // The abandoned attempt writes nothing: the text is the one the start
      // left.
      EXPECT_STREQ(ntp_last_error(), "") << "stop " << i;
      EXPECT_EQ(silent.request_count(), i) << "one request per start";
      times.add(ms);
    }
    const Snapshot after = snapshot();
    std::printf("churn in flight, %s: %d stops, mean %.0f ms, worst %.0f ms; fds %d -> %d, "
                "threads %d -> %d, VmRSS %ld -> %ld KiB\n",
                c.name, times.count, times.total_ms / times.count, times.worst_ms, before.fds,
                after.fds, before.threads, after.threads, before.rss_kib, after.rss_kib);
    EXPECT_EQ(after.fds, before.fds);
    if (c.warmed) {
      EXPECT_EQ(after.threads, before.threads);
      if (ntptest::resident_memory_is_meaningful()) {
        EXPECT_LE(after.rss_kib - before.rss_kib, 1024);
      }
    }
  }
}

}  // namespace
