// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <ntpserver.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "net.h"

// A host that exits without stopping the server (with and without an
// upstream, so both background threads may be running) must end normally,
// not abort while the library's state is torn down.
TEST(ProcessExit, WithServerRunningEndsCleanly) {
  for (bool with_upstream : {false, true}) {
    const int port = ntptest::free_udp_port();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (with_upstream) ntp_set_upstream("127.0.0.1", ntptest::free_udp_port(), 16);
      if (ntp_start(port) != 0) _exit(3);
      std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "upstream " << with_upstream;
  }
}
