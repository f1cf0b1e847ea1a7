// SPDX-License-Identifier: MIT
// reference_responder: the least a batched UDP time responder can do on one
// thread, to stand for what this machine's loopback allows. It blocks in
// recvmmsg until at least one request is queued, takes up to a batch, fills
// each reply from one clock reading per batch and sends the lot with one
// sendmmsg. No counters, no sync state, no stop flag: SIGTERM ends it.
#include <sys/socket.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "responder_batch.h"

namespace {

using bench::kBatch;
using bench::kPacket;
using ntpserver::kOffOrigin;
using ntpserver::kOffReceive;
using ntpserver::kOffRefId;
using ntpserver::kOffTransmit;

bench::Batch<> g_batch;
mmsghdr g_out[kBatch];

}  // namespace

int main(int argc, char** argv) {
  const int port = argc == 2 ? bench::port_arg(argv[1]) : 0;
  if (port == 0) {
    std::fputs("Usage: reference_responder PORT   (answers on 127.0.0.1:PORT until SIGTERM)\n", stderr);
    return 2;
  }
  const int fd = bench::bind_loopback(port);
  if (fd < 0) {
    std::perror("reference_responder: bind");
    return 1;
  }
  for (bench::Slot& s : g_batch.slots) {
    std::memset(s.reply, 0, kPacket);
    s.reply[0] = 0x24;  // LI 0, VN 4, mode 4
    s.reply[1] = 1;     // stratum 1
    std::memcpy(s.reply + kOffRefId, "LOCL", 4);
  }
  for (;;) {
    const int got = g_batch.receive(fd);
    if (got <= 0) continue;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::uint8_t now[ntpserver::kTimestampSize];
    bench::put_time(now, ts);
    unsigned n = 0;
    for (int i = 0; i < got; ++i) {
      bench::Slot& s = g_batch.slots[i];
      if (!g_batch.is_request(i)) continue;
      std::memcpy(s.reply + kOffOrigin, s.request + kOffTransmit, 8);
      std::memcpy(s.reply + kOffReceive, now, sizeof now);
      std::memcpy(s.reply + kOffTransmit, now, sizeof now);
      std::memset(&g_out[n], 0, sizeof g_out[n]);
      g_out[n].msg_hdr.msg_name = &s.peer;
      g_out[n].msg_hdr.msg_namelen = g_batch.in[i].msg_hdr.msg_namelen;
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
