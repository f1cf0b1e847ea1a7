// SPDX-License-Identifier: MIT
// lib_host: the library inside the smallest host program, with the library's
// own sync thread doing the periodic syncs (ntpserve drives its syncs itself,
// on a schedule of its own). bench/clock_events.sh runs it as the server
// "libhost" to show what the library's sync thread does when the host clock
// misbehaves.
//
//   lib_host PORT UPSTREAM_HOST UPSTREAM_PORT INTERVAL
//
// Serves on PORT until SIGTERM or SIGINT, then stops the server and exits 0.
#include <ntpserver.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("Usage: lib_host PORT UPSTREAM_HOST UPSTREAM_PORT INTERVAL\n", stderr);
    return 2;
  }
  // The library's threads block every signal themselves; the main thread
  // waits for the one that ends it.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  if (ntp_set_upstream(argv[2], std::atoi(argv[3]), std::atoi(argv[4])) != 0 ||
      ntp_start(std::atoi(argv[1])) != 0) {
    std::fprintf(stderr, "lib_host: %s\n", ntp_last_error());
    return 1;
  }
  int sig = 0;
  sigwait(&stop, &sig);
  ntp_stop();
  return 0;
}
