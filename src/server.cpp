#include "server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ntp.h"
#include "ntpserver.h"
#include "sync.h"

namespace ntpserver {

void build_reply(const std::uint8_t* request, NtpTime now, const SyncSnapshot& sync,
                 NtpTime started, std::uint8_t* reply) {
  std::memset(reply, 0, kPacketSize);
  NtpTime served = now;
  NtpTime reference = started;
  if (sync.synced) {
    // An offset of exactly zero (or -0.0) serves the plain reading untouched.
    if (sync.offset_sec != 0.0) served = real_to_ntp(ntp_to_real(now) + sync.offset_sec);
    if (sync.last_sync_sec != 0) reference = NtpTime{sync.last_sync_sec & 0xFFFFFFFFu, 0};
    reply[kOffLiVnMode] = kByteServerSynced;
    std::memcpy(reply + kOffRefId, sync.up_refid, 4);
  } else {
    reply[kOffLiVnMode] = kByteServerUnsynced;
    std::memcpy(reply + kOffRefId, "ZELM", 4);
  }
  reply[kOffStratum] = static_cast<std::uint8_t>(served_stratum(sync.synced, sync.up_stratum));
  reply[kOffPoll] = 6;
  reply[kOffPrecision] = static_cast<std::uint8_t>(-20);
  write_timestamp(reply + kOffRefTime, reference);
  std::memcpy(reply + kOffOrigin, request + kOffTransmit, kTimestampSize);
  write_timestamp(reply + kOffReceive, served);
  write_timestamp(reply + kOffTransmit, served);
}

namespace {

// Datagrams taken from the socket per receive call, and answered per send.
constexpr unsigned kBatch = 64;
// Room for bursts: the kernel caps this at net.core.rmem_max.
constexpr int kReceiveBuffer = 4 << 20;
constexpr int kTickMs = 250;

int g_wake_fd = -1;  // eventfd written by ntp_stop; -1 when none could be made

// Everything one datagram needs, fixed for the thread's life: nothing is
// allocated per request.
struct Slot {
  std::uint8_t request[kPacketSize];
  sockaddr_in peer;
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))];
  std::uint8_t reply[kPacketSize];
  alignas(cmsghdr) unsigned char reply_control[CMSG_SPACE(sizeof(in_pktinfo))];
  iovec request_iov;
  iovec reply_iov;
};

struct Batch {
  Slot slots[kBatch];
  mmsghdr in[kBatch];
  mmsghdr out[kBatch];
};

void arm_receive(Slot& slot, mmsghdr& m) {
  slot.request_iov = {slot.request, kPacketSize};
  std::memset(&m, 0, sizeof m);
  std::memset(&slot.peer, 0, sizeof slot.peer);
  m.msg_hdr.msg_name = &slot.peer;
  m.msg_hdr.msg_namelen = sizeof slot.peer;
  m.msg_hdr.msg_iov = &slot.request_iov;
  m.msg_hdr.msg_iovlen = 1;
  m.msg_hdr.msg_control = slot.control;
  m.msg_hdr.msg_controllen = sizeof slot.control;
}

// Sends the reply from the address the request was sent to: on a host with
// several addresses, a client connected to the one it asked would otherwise
// drop a reply whose source the kernel picked by route.
void arm_reply(Slot& slot, const mmsghdr& received, mmsghdr& m) {
  slot.reply_iov = {slot.reply, kPacketSize};
  std::memset(&m, 0, sizeof m);
  m.msg_hdr.msg_name = &slot.peer;
  m.msg_hdr.msg_namelen = received.msg_hdr.msg_namelen;
  m.msg_hdr.msg_iov = &slot.reply_iov;
  m.msg_hdr.msg_iovlen = 1;
  msghdr rx = received.msg_hdr;
  for (cmsghdr* c = CMSG_FIRSTHDR(&rx); c != nullptr; c = CMSG_NXTHDR(&rx, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
    in_pktinfo info{};
    std::memcpy(&info, CMSG_DATA(c), sizeof info);
    in_pktinfo source{};
    source.ipi_spec_dst = info.ipi_spec_dst;
    std::memset(slot.reply_control, 0, sizeof slot.reply_control);
    m.msg_hdr.msg_control = slot.reply_control;
    m.msg_hdr.msg_controllen = sizeof slot.reply_control;
    cmsghdr* out = CMSG_FIRSTHDR(&m.msg_hdr);
    out->cmsg_level = IPPROTO_IP;
    out->cmsg_type = IP_PKTINFO;
    out->cmsg_len = CMSG_LEN(sizeof source);
    std::memcpy(CMSG_DATA(out), &source, sizeof source);
    break;
  }
}

// Sends every prepared reply; one that fails is skipped and the rest go on.
void send_replies(int fd, mmsghdr* out, unsigned count) {
  unsigned start = 0;
  std::uint32_t full = 0;
  while (start < count) {
    const int sent = sendmmsg(fd, out + start, count - start, 0);
    if (sent < 0) {
      if (errno == EINTR) continue;
      ++start;
      continue;
    }
    for (int i = 0; i < sent; ++i) {
      if (out[start + static_cast<unsigned>(i)].msg_len == kPacketSize) ++full;
    }
    start += static_cast<unsigned>(sent);
  }
  if (full != 0) g_replies.fetch_add(full, std::memory_order_relaxed);
}

// Takes what is queued on the socket, batch by batch, without ever blocking.
void drain(int fd, Batch& b) {
  while (g_stop.load(std::memory_order_relaxed) == 0) {
    for (unsigned i = 0; i < kBatch; ++i) arm_receive(b.slots[i], b.in[i]);
    const int got = recvmmsg(fd, b.in, kBatch, MSG_DONTWAIT, nullptr);
    if (got <= 0) return;
    const NtpTime started{g_start_sec.load(std::memory_order_relaxed),
                          g_start_frac.load(std::memory_order_relaxed)};
    std::uint32_t counted = 0;
    unsigned replies = 0;
    for (int i = 0; i < got; ++i) {
      const unsigned length = b.in[i].msg_len;
      if (length < 1) continue;  // an empty datagram is not a request
      ++counted;
      Slot& slot = b.slots[i];
      if (!request_is_answerable(slot.request, length)) continue;
      build_reply(slot.request, read_clock(), read_sync_state(), started, slot.reply);
      arm_reply(slot, b.in[i], b.out[replies]);
      ++replies;
    }
    if (counted != 0) g_requests.fetch_add(counted, std::memory_order_relaxed);
    if (replies != 0) send_replies(fd, b.out, replies);
    if (static_cast<unsigned>(got) < kBatch) return;
  }
}

}  // namespace

void server_loop() {
  Batch batch;  // about 25 KiB, on the thread's own stack
  const int fd = g_sock.load();
  pollfd fds[2] = {{fd, POLLIN, 0}, {g_wake_fd, POLLIN, 0}};
  const nfds_t nfds = g_wake_fd >= 0 ? 2 : 1;
  while (g_stop.load(std::memory_order_acquire) == 0) {
    fds[0].revents = 0;
    const int ready = poll(fds, nfds, kTickMs);
    if (ready <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    drain(fd, batch);
  }
}

void* server_thread(void*) {
  server_loop();
  return nullptr;
}

namespace {

void close_server_socket() {
  const int fd = g_sock.exchange(-1);
  if (fd != -1) close(fd);
  if (g_wake_fd != -1) {
    close(g_wake_fd);
    g_wake_fd = -1;
  }
}

}  // namespace

}  // namespace ntpserver

using namespace ntpserver;

extern "C" {

NTPSERVER_API int ntp_start(int port) {
  if (g_running.load() != 0) {
    set_error_format("server is already running on port %d - stop it first", g_port.load());
    return kWrongState;
  }
  const int requested = port;
  if (port == 0) port = 123;
  if (port < 1 || port > 65535) {
    set_error_format("bad port %d - must be between 1 and 65535", requested);
    return kFail;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    set_sock_error("socket()", port, errno);
    return kFail;
  }
  g_sock.store(fd);
  // No SO_REUSEADDR: on UDP it would let this socket share a port that
  // another server already holds, instead of failing with EADDRINUSE.
  const int on = 1;
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    set_sock_error("bind", port, errno);
    close_server_socket();
    return kFail;
  }
  const NtpTime now = read_clock();
  g_start_sec.store(now.sec);
  g_start_frac.store(now.frac);
  g_port.store(port);
  g_stop.store(0);
  g_requests.exchange(0);
  g_replies.exchange(0);
  g_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!start_thread(g_thread, server_thread)) {
    set_error_fixed("pthread_create failed");
    close_server_socket();
    return kFail;
  }
  // Cleared before the sync thread starts, so that the message of a first
  // sync that fails at once is kept.
  clear_error();
  start_sync_thread();
  g_running.store(1);
  return kOk;
}

NTPSERVER_API int ntp_stop(void) {
  if (g_running.load() == 0) {
    set_error_fixed("server is not running - nothing to stop");
    return kWrongState;
  }
  {
    std::lock_guard lock(g_stop_mutex);
    g_stop.store(1);
  }
  stop_cv().notify_all();
  if (g_wake_fd != -1) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(g_wake_fd, &one, sizeof one);
  }
  join_thread(g_thread);
  join_sync_thread();
  close_server_socket();
  g_running.store(0);
  return kOk;
}

NTPSERVER_API int ntp_status(void) { return g_running.load() != 0 ? 1 : 0; }

}  // extern "C"
