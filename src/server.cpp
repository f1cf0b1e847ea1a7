// SPDX-License-Identifier: MIT
#include "server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "clock.h"
#include "control_data.h"
#include "messages.h"
#include "neighbours.h"
#include "ntp.h"
#include "ntpserver.h"
#include "packet.h"
#include "slew_rate.h"
#include "stamps.h"
#include "sync.h"
#include "timestamp.h"

namespace ntpserver {

namespace {

// Datagrams taken from the socket per receive call, and batches taken from
// one socket before the other gets its turn: a flood on one family never
// holds up the other's clients.
constexpr unsigned kBatch = 64;
constexpr unsigned kBatchesPerTurn = 8;
// Room for bursts: the kernel caps both at net.core.rmem_max / wmem_max.
constexpr int kReceiveBuffer = 4 << 20;
constexpr int kSendBuffer = 4 << 20;
constexpr int kTickMs = 250;

// eventfd written by ntp_stop in the process that started the server; -1
// when none could be made.
int g_wake_fd = -1;

// The IPv6 socket beside g_sock, on the same port: -1 when the host has no
// IPv6 or another socket holds that port. Written by start and stop, read
// by the server thread, which they start and join.
std::atomic<int> g_sock6{-1};

// Start and stop run one at a time, so two overlapping stops never join the
// same thread and two overlapping starts never both open a socket.
std::mutex g_control_mutex;

// Everything one datagram needs, fixed for the thread's life: nothing is
// allocated per request.
struct Slot {
  Packet request;
  union {
    sockaddr_in v4;
    sockaddr_in6 v6;
  } peer;
  alignas(cmsghdr) unsigned char control[kReceiveControlRoom];
  Packet reply;
  alignas(cmsghdr) unsigned char reply_control[kReplyControlRoom];
  iovec request_iov;
  iovec reply_iov;
};

struct Batch {
  Slot slots[kBatch];
  mmsghdr in[kBatch];
};

void arm_receive(Slot& slot, mmsghdr& m) {
  slot.request_iov = {slot.request.data(), kPacketSize};
  std::memset(&m, 0, sizeof m);
  std::memset(&slot.peer, 0, sizeof slot.peer);  // either family's
  m.msg_hdr.msg_name = &slot.peer;
  m.msg_hdr.msg_namelen = sizeof slot.peer;
  m.msg_hdr.msg_iov = &slot.request_iov;
  m.msg_hdr.msg_iovlen = 1;
  m.msg_hdr.msg_control = slot.control;
  m.msg_hdr.msg_controllen = sizeof slot.control;
}

// The kernel's arrival stamp of a received datagram, else `fallback`.
NtpTime arrival_time(const ControlData& received, NtpTime fallback) {
  return received.stamped ? kernel_stamp(received.stamp) : fallback;
}

// The host's clocks as the server thread last read them, kept from one
// batch to the next: a step between two readings tells which stamps still
// queued are of the clock before it (each socket's queue empties on its
// own), and the rate of the steady clock against the raw one over the last
// tens of milliseconds carries a receive stamp over to the raw clock.
struct ServerClocks {
  ClockReading previous{};
  bool have_previous = false;
  RecentSlew slew;
  StampRepair repair[NeighbourGate::kSides];

  void observe(const ClockReading& now) {
    if (have_previous) {
      const std::int64_t stepped = stepped_between(previous, now);
      if (stepped != 0) {
        for (StampRepair& r : repair) {
          r.stepped(previous.real, now.real, stepped, (previous.width_ns + now.width_ns) / 2);
        }
      }
    }
    previous = now;
    have_previous = true;
    slew.note(now);
  }
};

// The picture that replies are built from, judged against the host's
// clocks read just now: a step or too large a drift since the sync
// withdraws it before any reply claims it.
struct Serving {
  SyncSnapshot sync;
  ClockReading check;
  double slew = 0.0;
  double slew_unsure = 0.0;
};

Serving serving_now(ServerClocks& clocks) {
  Serving s{read_sync_state(), read_clocks(), 0.0, 0.0};
  note_clock_rate(s.check);
  if (withdraw_if_clock_moved(s.sync, s.check) != ClockVerdict::steady) s.sync.synced = false;
  clocks.observe(s.check);
  s.slew = clocks.slew.rate();
  s.slew_unsure = clocks.slew.unsure();
  return s;
}

// The clocks of one reply, right before its send: the raw one (and the
// real-time one coarsely) for a synchronised reply, the real-time one for
// an unsynchronised reply. A reply that no longer follows the batch's look
// at the clocks (the thread was held up, the host suspended, the clock
// stepped meanwhile) looks at the clocks again first.
ReplyClocks reply_clocks(Serving& serving, ServerClocks& clocks) {
  for (bool again = false;; again = true) {
    if (serving.sync.synced) {
      const std::int64_t raw = read_raw_ns();
      if (again || follows_check(serving.check, serving.slew, raw, read_coarse_clock())) {
        ReplyClocks at = clocks_at_raw(serving.check, serving.slew, raw);
        at.slew_unsure = serving.slew_unsure;
        return at;
      }
    } else {
      const NtpTime real = read_clock();
      // It serves no raw time: the check's stands in.
      if (again || follows_check(serving.check, real)) {
        return ReplyClocks{real, serving.check.raw_ns, serving.slew, serving.slew_unsure};
      }
    }
    serving = serving_now(clocks);
  }
}

// Sends the reply from the address the request was sent to: on a host with
// several addresses, a client connected to the one it asked would otherwise
// drop a reply whose source the kernel picked by route.
void arm_reply(Slot& slot, const msghdr& received, const ControlData& control, msghdr& m) {
  slot.reply_iov = {slot.reply.data(), kPacketSize};
  std::memset(&m, 0, sizeof m);
  m.msg_name = &slot.peer;
  m.msg_namelen = received.msg_namelen;
  m.msg_iov = &slot.reply_iov;
  m.msg_iovlen = 1;
  set_reply_source(m, slot.reply_control, control);
}

// One send per reply, its transmit time read just before the kernel takes
// it: a reply that waited in a batch behind others would carry a time from
// before its wait. Never blocks: a reply that does not fit the send buffer
// (replies to unreachable addresses can fill it) is dropped, so no client
// can put the server thread to sleep.
bool send_reply(int fd, Slot& slot, const mmsghdr& received, const ControlData& control,
                NtpTime arrival, Serving& serving, ServerClocks& clocks, StampRepair& repair,
                NtpTime started) {
  msghdr m;
  arm_reply(slot, received.msg_hdr, control, m);
  const ReplyClocks at = reply_clocks(serving, clocks);
  // A stamp that may be of the clock before a step is no receive time: the
  // transmit time stands in for it, which no client can take for a time
  // the request was not yet here.
  const NtpTime stamp = repair.on_current_clock(arrival, serving.check.real).value_or(at.real);
  build_reply(slot.request, stamp, at, serving.sync, started, slot.reply);
  ssize_t sent;
  do {
    sent = sendmsg(fd, &m, MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(kPacketSize);
}

// The gate's verdict on the reply to `received`, from its sender's address.
bool may_reply(NeighbourGate& gate, unsigned side, const msghdr& received,
               const ControlData& control) {
  std::uint16_t port = 0;
  const IpAddress peer = address_of(received.msg_name, received.msg_namelen, &port);
  return gate.may_reply(side, peer, port, control);
}

// Takes what is queued on the socket of `side` (in the neighbour gate's
// terms), batch by batch, up to its turn's share, without ever blocking.
// Without a gate (none could be made) every reply goes.
void drain(int fd, unsigned side, Batch& b, NeighbourGate* gate, ServerClocks& clocks) {
  StampRepair& repair = clocks.repair[side];
  for (unsigned turn = 0; turn < kBatchesPerTurn && g_stop.load(std::memory_order_relaxed) == 0;
       ++turn) {
    for (unsigned i = 0; i < kBatch; ++i) arm_receive(b.slots[i], b.in[i]);
    const std::uint64_t steps_before = repair.steps_seen();
    const int got = recvmmsg(fd, b.in, kBatch, MSG_DONTWAIT, nullptr);
    if (got <= 0) {
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        repair.queue_empty(steps_before);
      }
      return;
    }
    // Replies waiting for neighbours that never answer fill the send
    // buffer; under that pressure the gate holds back replies to them.
    const bool pressed = gate != nullptr && gate->pressed(side, static_cast<unsigned>(got));
    // One look at the host clock per batch; its reading is also the time of
    // a datagram that came without the kernel's stamp.
    Serving serving = serving_now(clocks);
    const NtpTime read_at = serving.check.real;
    const NtpTime started{g_start_sec.load(std::memory_order_relaxed),
                          g_start_frac.load(std::memory_order_relaxed)};
    // Requests are counted before any reply leaves, so a client that holds
    // its reply always finds its request counted; an empty datagram is not
    // a request.
    std::uint32_t counted = 0;
    for (int i = 0; i < got; ++i) counted += b.in[i].msg_len >= 1 ? 1u : 0u;
    if (counted != 0) g_requests.fetch_add(counted, std::memory_order_relaxed);
    std::uint32_t full = 0;
    for (int i = 0; i < got; ++i) {
      Slot& slot = b.slots[i];
      if (!request_is_answerable(std::span(slot.request).first(b.in[i].msg_len))) continue;
      const ControlData control = parse_control(b.in[i].msg_hdr);
      if (pressed && !may_reply(*gate, side, b.in[i].msg_hdr, control)) continue;
      if (send_reply(fd, slot, b.in[i], control, arrival_time(control, read_at), serving, clocks,
                     repair, started)) {
        ++full;
      }
    }
    if (full != 0) g_replies.fetch_add(full, std::memory_order_relaxed);
    if (static_cast<unsigned>(got) < kBatch) {
      // The queue was empty as this batch was taken.
      repair.queue_empty(steps_before);
      return;
    }
  }
}

// Empties the wake-up counter, so that a wake-up that is not a stop (none is
// expected, but a descriptor can be shared in ways this process does not
// control) cannot keep poll returning at once.
void drain_wake(int fd) {
  std::uint64_t count = 0;
  while (read(fd, &count, sizeof count) > 0) {
  }
}

}  // namespace

void server_loop() {
  Batch batch;  // about 20 KiB, on the thread's own stack
  // One socket per family, and the wake-up of a stop.
  const int sockets[NeighbourGate::kSides] = {g_sock.load(), g_sock6.load()};
  // About 100 KiB: from the heap, once, rather than the thread's stack.
  const std::unique_ptr<NeighbourGate> gate(new (std::nothrow) NeighbourGate);
  pollfd fds[NeighbourGate::kSides + 1];
  unsigned side_of[NeighbourGate::kSides];
  nfds_t nfds = 0;
  for (unsigned side = 0; side < NeighbourGate::kSides; ++side) {
    if (sockets[side] < 0) continue;
    if (gate) gate->watch(side, sockets[side]);
    side_of[nfds] = side;
    fds[nfds++] = {sockets[side], POLLIN, 0};
  }
  const nfds_t nsockets = nfds;
  if (g_wake_fd >= 0) fds[nfds++] = {g_wake_fd, POLLIN, 0};
  ServerClocks clocks;
  while (g_stop.load(std::memory_order_acquire) == 0) {
    for (nfds_t i = 0; i < nfds; ++i) fds[i].revents = 0;
    const int ready = poll(fds, nfds, kTickMs);
    if (ready <= 0) {
      // No request for a tick: a step is still noticed within it.
      serving_now(clocks);
      continue;
    }
    if (nfds > nsockets && (fds[nsockets].revents & POLLIN) != 0) drain_wake(g_wake_fd);
    for (nfds_t i = 0; i < nsockets; ++i) {
      if ((fds[i].revents & POLLIN) != 0) drain(fds[i].fd, side_of[i], batch, gate.get(), clocks);
    }
  }
}

void* server_thread(void*) {
  server_loop();
  return nullptr;
}

namespace {

void close_server_socket() {
  for (std::atomic<int>* socket : {&g_sock, &g_sock6}) {
    const int fd = socket->exchange(-1);
    if (fd != -1) close(fd);
  }
  close_route_socket();
  if (g_wake_fd != -1) {
    close(g_wake_fd);
    g_wake_fd = -1;
  }
}

// Options a server socket needs; failures only cost accuracy or room.
void configure_server_socket(int fd, int family) {
  // No SO_REUSEADDR: on UDP it would let this socket share a port that
  // another server already holds, instead of failing with EADDRINUSE.
  const int on = 1;
  // The address each request came to, for its reply to leave from.
  if (family == AF_INET6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
  } else {
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  }
  // The kernel stamps each request as it arrives: the receive timestamp of
  // a reply is that moment, not the later one when the thread got to it.
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
}

// The IPv6 socket on `port`, bound to every IPv6 address and to IPv6 alone
// (IPv4 is the other socket's), or -1: a host without IPv6 is served on
// IPv4 alone, and so is one where another program holds the IPv6 port.
// Neither is an error of the start. With IPv6 disabled the socket binds and
// simply hears nothing until IPv6 is enabled.
int open_ipv6_socket(int port) {
  const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(static_cast<std::uint16_t>(port));
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
    close(fd);
    return -1;
  }
  configure_server_socket(fd, AF_INET6);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int start_locked(int port) {
  if (g_running.load() != 0) {
    set_error_format(msg::kAlreadyRunning, g_port.load());
    return kWrongState;
  }
  const int requested = port;
  port = effective_port(requested);
  if (port == 0) {
    set_error_format(msg::kBadPort, requested);
    return kFail;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    set_sock_error(msg::kLabelSocket, port, errno);
    return kFail;
  }
  g_sock.store(fd);
  configure_server_socket(fd, AF_INET);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    set_sock_error(msg::kLabelBind, port, errno);
    close_server_socket();
    return kFail;
  }
  g_sock6.store(open_ipv6_socket(port));
  open_route_socket();
  const NtpTime now = read_clock();
  g_start_sec.store(now.sec);
  g_start_frac.store(now.frac);
  g_port.store(port);
  g_stop.store(0);
  g_requests.exchange(0);
  g_replies.exchange(0);
  g_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  g_owner_pid.store(getpid());
  if (!start_thread(g_thread, server_thread, "ntp-server")) {
    set_error_fixed(msg::kThreadFailed);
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

int stop_locked() {
  if (g_running.load() == 0) {
    set_error_fixed(msg::kNotRunning);
    return kWrongState;
  }
  if (g_owner_pid.load() != getpid()) {
    // A forked child: the threads live on in the parent only. Release this
    // process's copies of the descriptors and wake nothing, since the
    // wake-up descriptor is shared with the parent's server.
    g_thread.started = false;
    g_sync_thread.started = false;
  } else {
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
  }
  close_server_socket();
  g_running.store(0);
  return kOk;
}

}  // namespace

}  // namespace ntpserver

using namespace ntpserver;

extern "C" {

NTPSERVER_API int ntp_start(int port) {
  std::lock_guard lock(g_control_mutex);
  return start_locked(port);
}

NTPSERVER_API int ntp_stop(void) {
  std::lock_guard lock(g_control_mutex);
  return stop_locked();
}

NTPSERVER_API int ntp_status(void) { return g_running.load() != 0 ? 1 : 0; }

}  // extern "C"
