// SPDX-License-Identifier: MIT
// A host that forks while the server runs: the child holds copies of the
// library's state but none of its threads, and whatever it does with them
// leaves the parent's server as it was.
#include <gtest/gtest.h>
#include <ntpserver.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <thread>

#include "net.h"

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST(Fork, AChildsStopLeavesTheParentsServerAsItWas) {
  const int port = ntptest::free_udp_port();
  ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child stops "its" server: it releases its copies and wakes nothing.
    const int stopped = ntp_stop();
    const int running = ntp_status();
    _exit(stopped == 0 && running == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // A server thread woken for ever would burn a whole core.
  const double cpu_before = cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cpu = cpu_seconds() - cpu_before;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  EXPECT_LT(cpu, 0.25 * wall) << "the parent's threads spin";

  EXPECT_EQ(ntp_status(), 1);
  std::array<std::uint8_t, 48> reply{};
  EXPECT_EQ(ntptest::exchange(port, ntptest::client_request(7).data(), 48, &reply), 48);
  EXPECT_EQ(ntp_stop(), 0);
}

}  // namespace
