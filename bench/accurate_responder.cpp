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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control_data.h"
#include "packet.h"  // wire layout and big-endian helpers, header-only

namespace {

constexpr unsigned kBatch = 64;
constexpr std::size_t kPacket = ntpserver::kPacketSize;
constexpr int kSocketBuffer = 4 << 20;  // the room the library's server asks for
constexpr std::uint64_t kUnixToNtp = 2208988800ULL;

using ntpserver::store_be32;

struct Slot {
  std::uint8_t request[kPacket];
  std::uint8_t reply[kPacket];
  sockaddr_in peer;
  iovec request_iov;
  iovec reply_iov;
  alignas(cmsghdr) unsigned char control[ntpserver::kReceiveControlRoom];
  alignas(cmsghdr) unsigned char reply_control[ntpserver::kReplyControlRoom];
};

Slot g_slots[kBatch];
mmsghdr g_in[kBatch];
int g_fd = -1;
bool g_leap_warning = false;
timespec g_started{};

void put_time(std::uint8_t* p, const timespec& ts) {
  store_be32(p, static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) + kUnixToNtp));
  store_be32(p + 4, static_cast<std::uint32_t>(
                        (std::uint64_t{static_cast<std::uint32_t>(ts.tv_nsec)} << 32) / 1000000000ULL));
}

// LI 1 on the last day of a UTC month (tomorrow is the 1st), else 0.
std::uint8_t leap_for(time_t now) {
  const time_t tomorrow = now + 86400;
  tm t{};
  gmtime_r(&tomorrow, &t);
  return t.tm_mday == 1 ? 1 : 0;
}

void arm(Slot& s, mmsghdr& m) {
  std::memset(&m, 0, sizeof m);
  m.msg_hdr.msg_name = &s.peer;
  m.msg_hdr.msg_namelen = sizeof s.peer;
  m.msg_hdr.msg_iov = &s.request_iov;
  m.msg_hdr.msg_iovlen = 1;
  m.msg_hdr.msg_control = s.control;
  m.msg_hdr.msg_controllen = sizeof s.control;
}

void reply_to(Slot& s, const msghdr& in) {
  const ntpserver::ControlData control = ntpserver::parse_control(in);
  const timespec received = control.stamp;
  msghdr out{};
  out.msg_name = &s.peer;
  out.msg_namelen = in.msg_namelen;
  out.msg_iov = &s.reply_iov;
  out.msg_iovlen = 1;
  ntpserver::set_reply_source(out, s.reply_control, control);
  std::uint8_t* r = s.reply;
  r[1] = 1;                                             // stratum 1
  r[2] = s.request[2];                                  // the client's poll
  r[3] = static_cast<std::uint8_t>(ntpserver::kPrecision);
  std::memset(r + 4, 0, 8);                             // root delay 0
  store_be32(r + ntpserver::kOffRootDispersion, 0x10);  // 0.24 ms
  std::memcpy(r + ntpserver::kOffRefId, "LOCL", 4);
  put_time(r + ntpserver::kOffRefTime, g_started);
  std::memcpy(r + ntpserver::kOffOrigin, s.request + ntpserver::kOffTransmit, 8);
  put_time(r + ntpserver::kOffReceive, received);
  // The transmit time is the last thing before the send.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  r[0] = static_cast<std::uint8_t>(((g_leap_warning ? leap_for(now.tv_sec) : 0) << 6) | 0x24);
  put_time(r + ntpserver::kOffTransmit, now);
  while (sendmsg(g_fd, &out, MSG_DONTWAIT) < 0 && errno == EINTR) {
  }
}

void* serve(void*) {
  for (unsigned i = 0; i < kBatch; ++i) {
    g_slots[i].request_iov = {g_slots[i].request, kPacket};
    g_slots[i].reply_iov = {g_slots[i].reply, kPacket};
  }
  for (;;) {
    for (unsigned i = 0; i < kBatch; ++i) arm(g_slots[i], g_in[i]);
    const int got = recvmmsg(g_fd, g_in, kBatch, MSG_WAITFORONE, nullptr);
    for (int i = 0; i < got; ++i) {
      Slot& s = g_slots[i];
      if (g_in[i].msg_len < kPacket || ntpserver::packet_mode(s.request[0]) != ntpserver::kModeClient) continue;
      reply_to(s, g_in[i].msg_hdr);
    }
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const int port = argc >= 2 ? std::atoi(argv[1]) : 0;
  g_leap_warning = argc == 3 && std::strcmp(argv[2], "--leap-warning") == 0;
  if (port < 1 || port > 65535 || argc > 3 || (argc == 3 && !g_leap_warning)) {
    std::fputs("Usage: accurate_responder PORT [--leap-warning]   (answers on 127.0.0.1:PORT until SIGTERM)\n",
               stderr);
    return 2;
  }
  g_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(g_fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  setsockopt(g_fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  setsockopt(g_fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  setsockopt(g_fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (g_fd < 0 || bind(g_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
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
