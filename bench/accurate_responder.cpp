// SPDX-License-Identifier: MIT
// accurate_responder: the smallest UDP time responder whose every reply is
// stamped at its own send, to stand for the ceiling of a server that does so
// inside a host program. It takes what is queued with one recvmmsg (kernel
// receive stamps, SO_TIMESTAMPNS, and the address each request came to,
// IP_PKTINFO), then for each request reads the clock once, just before that
// reply's own sendmsg, and sends it from the address the request came to.
// It serves on a thread of its own while the main thread idles, as a library
// inside any host would. No counters, no sync state: SIGTERM or SIGINT ends
// it. (reference_responder is the raw limit beside it: one clock reading and
// one sendmmsg per batch, so its transmit times go stale within a batch.)
//
// With --leap-warning it announces a leap second (LI 1) while its own clock's
// UTC date is the last day of a month, and LI 0 otherwise, as an upstream does
// before a leap: bench/clock_events.sh runs it under the clock_shim, near a
// month's end, as the upstream of the leap-warning event.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "control_data.h"
#include "responder_batch.h"

namespace {

using bench::kBatch;
using ntpserver::store_be32;

// It arms its own receives, not the server's: the ceiling the library is
// judged by must not move with the library's loop.
bench::Batch<ntpserver::kReceiveControlRoom> g_batch;
alignas(cmsghdr) unsigned char g_reply_control[kBatch][ntpserver::kReplyControlRoom];
int g_fd = -1;
bool g_leap_warning = false;
timespec g_started{};

// LI 1 on the last day of a UTC month (tomorrow is the 1st), else 0.
std::uint8_t leap_for(time_t now) {
  const time_t tomorrow = now + 86400;
  tm t{};
  gmtime_r(&tomorrow, &t);
  return t.tm_mday == 1 ? 1 : 0;
}

void reply_to(bench::Slot& s, const msghdr& in, unsigned char* reply_control) {
  const ntpserver::ControlData control = ntpserver::parse_control(in);
  const timespec received = control.stamp;
  msghdr out{};
  out.msg_name = &s.peer;
  out.msg_namelen = in.msg_namelen;
  out.msg_iov = &s.reply_iov;
  out.msg_iovlen = 1;
  ntpserver::set_reply_source(out, reply_control, control);
  std::uint8_t* r = s.reply;
  r[1] = 1;                                             // stratum 1
  r[2] = s.request[2];                                  // the client's poll
  r[3] = static_cast<std::uint8_t>(ntpserver::kPrecision);
  std::memset(r + 4, 0, 8);                             // root delay 0
  store_be32(r + ntpserver::kOffRootDispersion, 0x10);  // 0.24 ms
  std::memcpy(r + ntpserver::kOffRefId, "LOCL", 4);
  bench::put_time(r + ntpserver::kOffRefTime, g_started);
  std::memcpy(r + ntpserver::kOffOrigin, s.request + ntpserver::kOffTransmit, 8);
  bench::put_time(r + ntpserver::kOffReceive, received);
  // The transmit time is the last thing before the send.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  r[0] = static_cast<std::uint8_t>(((g_leap_warning ? leap_for(now.tv_sec) : 0) << 6) | 0x24);
  bench::put_time(r + ntpserver::kOffTransmit, now);
  while (sendmsg(g_fd, &out, MSG_DONTWAIT) < 0 && errno == EINTR) {
  }
}

void* serve(void*) {
  for (;;) {
    const int got = g_batch.receive(g_fd);
    for (int i = 0; i < got; ++i) {
      if (g_batch.is_request(i)) reply_to(g_batch.slots[i], g_batch.in[i].msg_hdr, g_reply_control[i]);
    }
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const int port = argc >= 2 ? bench::port_arg(argv[1]) : 0;
  g_leap_warning = argc == 3 && std::strcmp(argv[2], "--leap-warning") == 0;
  if (port == 0 || argc > 3 || (argc == 3 && !g_leap_warning)) {
    std::fputs("Usage: accurate_responder PORT [--leap-warning]   (answers on 127.0.0.1:PORT until SIGTERM)\n",
               stderr);
    return 2;
  }
  g_fd = bench::bind_loopback(port, {{IPPROTO_IP, IP_PKTINFO},
                                     {SOL_SOCKET, SO_TIMESTAMPNS},
                                     {SOL_SOCKET, SO_SNDBUF, bench::kSocketBuffer}});
  if (g_fd < 0) {
    std::perror("accurate_responder: bind");
    return 1;
  }
  clock_gettime(CLOCK_REALTIME, &g_started);
  // The serving thread, like a library's, takes none of the host's signals;
  // the main thread waits for the one that ends it.
  sigset_t all, stop;
  sigfillset(&all);
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, serve, nullptr) != 0) {
    std::fputs("accurate_responder: pthread_create failed\n", stderr);
    return 1;
  }
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
