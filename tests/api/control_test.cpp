// SPDX-License-Identifier: MIT
// Start and stop called from several host threads at once: each call takes
// its turn, so none hangs and nothing is left open.
#include <gtest/gtest.h>
#include <ntpserver.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "net.h"
#include "process.h"

namespace {

// Runs `a` and `b` at the same moment on two threads and returns both
// results, or fails the test if they do not finish within 10 s.
std::pair<int, int> at_once(int (*a)(), int (*b)()) {
  std::atomic<int> ready{0};
  auto run = [&ready](int (*f)()) {
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    return f();
  };
  auto fa = std::async(std::launch::async, run, a);
  auto fb = std::async(std::launch::async, run, b);
  const auto limit = std::chrono::seconds(10);
  if (fa.wait_for(limit) != std::future_status::ready ||
      fb.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "a control call hangs";
    std::_Exit(1);  // the threads cannot be joined
  }
  return {fa.get(), fb.get()};
}

int g_port = 0;
int start_server() { return ntp_start(g_port); }

TEST(Control, TwoStopsAtOnceEndWithOneStop) {
  g_port = ntptest::free_udp_port();
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(ntp_start(g_port), 0) << ntp_last_error();
    const auto [a, b] = at_once(ntp_stop, ntp_stop);
    EXPECT_EQ(a + b, -7) << a << " and " << b;  // one 0, one -7
    EXPECT_EQ(ntp_status(), 0);
  }
}

TEST(Control, TwoStartsAtOnceOpenOneSocket) {
  g_port = ntptest::free_udp_port();
  const int descriptors = ntptest::open_fd_count();
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    const auto [a, b] = at_once(start_server, start_server);
    EXPECT_EQ(a + b, -7) << a << " and " << b;  // one 0, one -7
    ASSERT_EQ(ntp_stop(), 0);
    // The port is free again: nothing else holds it.
    ntptest::UdpSocket probe;
    EXPECT_NO_THROW(probe.bind_to("0.0.0.0", g_port));
  }
  EXPECT_EQ(ntptest::open_fd_count(), descriptors);
}

}  // namespace
