// SPDX-License-Identifier: MIT
// reference_responder: the least a batched UDP time responder can do on one
// thread, to stand for what this machine's loopback allows. It blocks in
// recvmmsg until at least one request is queued, takes up to a batch, fills
// each reply from one clock reading per batch and sends the lot with one
// sendmmsg. No counters, no sync state, no stop flag: SIGTERM ends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "timestamp.h"  // big-endian helpers, header-only

namespace {

constexpr unsigned kBatch = 64;
constexpr std::size_t kPacket = 48;
constexpr int kReceiveBuffer = 4 << 20;  // the same room the library's server asks for

using ntpserver::store_be32;

struct Slot {
  std::uint8_t request[kPacket];
  std::uint8_t reply[kPacket];
  sockaddr_in peer;
  iovec request_iov;
  iovec reply_iov;
};

Slot g_slots[kBatch];
mmsghdr g_in[kBatch];
mmsghdr g_out[kBatch];

}  // namespace

int main(int argc, char** argv) {
  const int port = argc == 2 ? std::atoi(argv[1]) : 0;
  if (port < 1 || port > 65535) {
    std::fputs("Usage: reference_responder PORT   (answers on 127.0.0.1:PORT until SIGTERM)\n", stderr);
    return 2;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("reference_responder: bind");
    return 1;
  }
  for (unsigned i = 0; i < kBatch; ++i) {
    Slot& s = g_slots[i];
    s.request_iov = {s.request, kPacket};
    s.reply_iov = {s.reply, kPacket};
    std::memset(s.reply, 0, kPacket);
    s.reply[0] = 0x24;  // LI 0, VN 4, mode 4
    s.reply[1] = 1;     // stratum 1
    std::memcpy(s.reply + 12, "LOCL", 4);
  }
  for (;;) {
    for (unsigned i = 0; i < kBatch; ++i) {
      std::memset(&g_in[i], 0, sizeof g_in[i]);
      g_in[i].msg_hdr.msg_name = &g_slots[i].peer;
      g_in[i].msg_hdr.msg_namelen = sizeof g_slots[i].peer;
      g_in[i].msg_hdr.msg_iov = &g_slots[i].request_iov;
      g_in[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = recvmmsg(fd, g_in, kBatch, MSG_WAITFORONE, nullptr);
    if (got <= 0) continue;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const auto sec = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) + 2208988800ULL);
    const auto frac = static_cast<std::uint32_t>((std::uint64_t{static_cast<std::uint32_t>(ts.tv_nsec)} << 32) / 1000000000ULL);
    unsigned n = 0;
    for (int i = 0; i < got; ++i) {
      Slot& s = g_slots[i];
      if (g_in[i].msg_len != kPacket || (s.request[0] & 7) != 3) continue;
      std::memcpy(s.reply + 24, s.request + 40, 8);
      store_be32(s.reply + 32, sec);
      store_be32(s.reply + 36, frac);
      store_be32(s.reply + 40, sec);
      store_be32(s.reply + 44, frac);
      std::memset(&g_out[n], 0, sizeof g_out[n]);
      g_out[n].msg_hdr.msg_name = &s.peer;
      g_out[n].msg_hdr.msg_namelen = g_in[i].msg_hdr.msg_namelen;
      g_out[n].msg_hdr.msg_iov = &s.reply_iov;
      g_out[n].msg_hdr.msg_iovlen = 1;
      ++n;
    }
    for (unsigned done = 0; done < n;) {
      const int sent = sendmmsg(fd, g_out + done, n - done, 0);
      done += sent > 0 ? static_cast<unsigned>(sent) : 1;
    }
  }
}
