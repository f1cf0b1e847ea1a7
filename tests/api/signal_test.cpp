// SPDX-License-Identifier: MIT
// A host's signal handlers: they never run on the library's threads, and a
// handler that runs while a query waits does not end the query.
#include <gtest/gtest.h>
#include <ntpserver.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net.h"
#include "responder.h"

namespace {

std::atomic<int> g_handled{0};

void count_signal(int) { g_handled.fetch_add(1); }

// No SA_RESTART, as many hosts install them: an interrupted call returns
// EINTR instead of going on.
void install_handler() {
  struct sigaction sa{};
  sa.sa_handler = count_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
}

TEST(Signals, AHandlerThatRunsDuringAQueryDoesNotEndIt) {
  install_handler();
  ntptest::Responder up;
  ntptest::UpstreamBehaviour b;
  b.delay_ms = 300;
  up.answer_as_upstream(b);
  const pthread_t querying = pthread_self();
  std::thread signaller([&] {
    up.wait_for_requests(1, 2000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_kill(querying, SIGUSR1);
  });
  unsigned char packet[48];
  const int got = ntp_query("127.0.0.1", up.port(), packet, sizeof packet);
  signaller.join();
  EXPECT_EQ(got, 48) << ntp_last_error();
  EXPECT_EQ(g_handled.load(), 1);
}

// Once the host's own thread blocks the signal, only a library thread could
// take it: it must stay pending instead.
TEST(Signals, LibraryThreadsNeverRunTheHostsHandlers) {
  install_handler();
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // The test's own responder thread blocks the signal from its start; the
  // library is started from a thread that does not.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, nullptr), 0);
  ntptest::Responder up;
  ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr), 0);
  up.answer_as_upstream(ntptest::UpstreamBehaviour{});
  ASSERT_EQ(ntp_set_upstream("127.0.0.1", up.port(), 0), 0);
  ASSERT_EQ(ntp_start(ntptest::free_udp_port()), 0) << ntp_last_error();
  ASSERT_TRUE(up.wait_for_requests(1, 2000));  // both threads run
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, nullptr), 0);
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(g_handled.load(), 0);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGUSR1), 1);
  EXPECT_EQ(ntp_stop(), 0);
  // Taken here, where the host expects it.
  ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr), 0);
  EXPECT_EQ(g_handled.load(), 1);
}

}  // namespace
