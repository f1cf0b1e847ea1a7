#include "neighbours.h"

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace ntpserver {

namespace {

// How long an answer holds: a neighbour that starts to resolve, or stops,
// changes the verdict within this time.
constexpr std::int64_t kKeepNs = 1'000'000'000;
// Look-ups per batch at most, so that a flood from more addresses than the
// table holds costs bounded time. A reply whose address is not in the table
// and finds the budget spent is held back; one whose answer has merely
// aged keeps it until its turn.
constexpr unsigned kLookupsPerBatch = 16;
// The send queue is measured once per tick of the coarse clock (1 to 4 ms)
// or per this many requests, whichever comes first: in between, no flood
// can queue more than a small part of the eighth that the gate allows.
constexpr unsigned kRequestsPerCheck = 64;

// The gate's netlink socket: opened by the server thread at the first
// pressure, closed by it as it ends, or by a forked child's stop.
std::atomic<int> g_route_fd{-1};

std::int64_t coarse_monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// A netlink request with room for its attributes, built in place.
struct Request {
  alignas(nlmsghdr) unsigned char bytes[256];
  unsigned length = 0;

  template <typename Body>
  Body* start(std::uint16_t type, std::uint32_t seq) {
    std::memset(bytes, 0, sizeof bytes);
    auto* h = reinterpret_cast<nlmsghdr*>(bytes);
    h->nlmsg_type = type;
    h->nlmsg_flags = NLM_F_REQUEST;
    h->nlmsg_seq = seq;
    length = NLMSG_LENGTH(sizeof(Body));
    return reinterpret_cast<Body*>(NLMSG_DATA(h));
  }
  void add(std::uint16_t type, const void* data, unsigned size) {
    const unsigned at = NLMSG_ALIGN(length);
    auto* a = reinterpret_cast<rtattr*>(bytes + at);
    a->rta_type = type;
    a->rta_len = static_cast<std::uint16_t>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(a), data, size);
    length = at + RTA_ALIGN(a->rta_len);
  }
  const void* data() {
    reinterpret_cast<nlmsghdr*>(bytes)->nlmsg_len = length;
    return bytes;
  }
};

// The state of a neighbour with no link-layer address yet, or none to come:
// a reply to it waits in the neighbour's queue.
constexpr bool resolves_nothing(unsigned state) {
  return state == NUD_NONE || (state & (NUD_INCOMPLETE | NUD_FAILED)) != 0;
}

}  // namespace

void close_route_socket() {
  const int fd = g_route_fd.exchange(-1);
  if (fd >= 0) close(fd);
}

NeighbourGate::NeighbourGate(int fd) : fd_(fd) {
  int size = 0;
  socklen_t len = sizeof size;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) == 0) limit_ = size / 8;
  sockaddr_in self{};
  len = sizeof self;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0) port_ = self.sin_port;
  std::uint32_t mark = 0;
  len = sizeof mark;
  if (getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len) == 0) mark_ = mark;
  // The socket routes as the user that made it, a moment ago, even if the
  // host changes its user later.
  uid_ = static_cast<std::uint32_t>(geteuid());
}

NeighbourGate::~NeighbourGate() { close_route_socket(); }

bool NeighbourGate::open_route_socket() {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) {
    stands_aside_ = true;
    return false;
  }
  g_route_fd.store(fd);
  return true;
}

bool NeighbourGate::pressed(unsigned requests) {
  const std::int64_t now = coarse_monotonic_ns();
  unchecked_ += requests;
  if (now != checked_ns_ || unchecked_ >= kRequestsPerCheck) {
    int queued = 0;
    pressure_ = ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued > limit_;
    checked_ns_ = now;
    unchecked_ = 0;
  }
  if (!pressure_ || stands_aside_ ||
      (g_route_fd.load(std::memory_order_relaxed) < 0 && !open_route_socket())) {
    return false;
  }
  budget_ = kLookupsPerBatch;
  now_ns_ = now;
  return true;
}

bool NeighbourGate::may_reply(const msghdr& received, const ControlData& control) {
  if (stands_aside_ || received.msg_namelen < sizeof(sockaddr_in)) return true;
  sockaddr_in peer{};
  std::memcpy(&peer, received.msg_name, sizeof peer);
  if (peer.sin_family != AF_INET) return true;
  // The reply leaves from the address the request was sent to.
  in_addr local{};
  if (control.local.family == AF_INET) std::memcpy(&local, control.local.bytes, 4);

  const std::uint32_t p = peer.sin_addr.s_addr;
  const std::uint32_t l = local.s_addr;
  const unsigned home = ((p * 0x9E3779B1u) ^ (l * 0x85EBCA77u)) >> 22 & (kSlots - 1);
  Entry* found = nullptr;
  Entry* spare = nullptr;  // free, else the one whose answer is oldest
  for (unsigned i = 0; i < kProbes; ++i) {
    Entry& e = table_[(home + i) & (kSlots - 1)];
    if (e.expires_ns != 0 && e.peer == p && e.local == l) {
      found = &e;
      break;
    }
    if (spare == nullptr || e.expires_ns < spare->expires_ns) spare = &e;
  }
  if (found != nullptr && (found->expires_ns > now_ns_ || budget_ == 0)) {
    return found->verdict != Verdict::hold;
  }
  if (budget_ == 0) return false;
  --budget_;
  const Verdict v = look_up(peer, local);
  // No entry yet, or no answer: the reply goes, and the next request asks
  // again (its send may just have started the resolution).
  if (v == Verdict::unknown) return true;
  Entry& slot = found != nullptr ? *found : *spare;
  slot = Entry{p, l, now_ns_ + kKeepNs, v};
  return v == Verdict::pass;
}

// The route the reply's own send takes: to the request's sender, from the
// address the request came to, UDP from the server's port to the sender's,
// with the socket's mark and no output interface (the send names none).
NeighbourGate::Verdict NeighbourGate::look_up(const sockaddr_in& peer, in_addr local) {
  Request r;
  auto* rt = r.start<rtmsg>(RTM_GETROUTE, ++seq_);
  rt->rtm_family = AF_INET;
  rt->rtm_dst_len = 32;
  r.add(RTA_DST, &peer.sin_addr, 4);
  if (local.s_addr != 0) {
    rt->rtm_src_len = 32;
    r.add(RTA_SRC, &local, 4);
  }
  const std::uint8_t proto = IPPROTO_UDP;
  r.add(RTA_IP_PROTO, &proto, 1);
  r.add(RTA_SPORT, &port_, 2);
  r.add(RTA_DPORT, &peer.sin_port, 2);
  if (mark_ != 0) r.add(RTA_MARK, &mark_, 4);
  r.add(RTA_UID, &uid_, 4);

  alignas(nlmsghdr) unsigned char reply[1024];
  unsigned got = 0;
  if (!ask(r.data(), r.length, reply, sizeof reply, &got)) return Verdict::unknown;
  const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
  // No route: the send fails at once, and nothing waits.
  if (h->nlmsg_type == NLMSG_ERROR) return Verdict::pass;
  if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
    return Verdict::unknown;
  }
  const auto* answer = static_cast<const rtmsg*>(NLMSG_DATA(h));
  // Local, broadcast and multicast routes resolve no neighbour.
  if (answer->rtm_type != RTN_UNICAST) return Verdict::pass;
  int ifindex = 0;
  int family = AF_INET;
  unsigned char hop[16];
  unsigned hop_length = 4;
  std::memcpy(hop, &peer.sin_addr, 4);
  int left = static_cast<int>(RTM_PAYLOAD(h));
  for (const rtattr* a = RTM_RTA(answer); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    const unsigned size = RTA_PAYLOAD(a);
    if (a->rta_type == RTA_OIF && size == 4) {
      std::memcpy(&ifindex, RTA_DATA(a), 4);
    } else if (a->rta_type == RTA_GATEWAY && size == 4) {
      std::memcpy(hop, RTA_DATA(a), 4);
    } else if (a->rta_type == RTA_VIA && size == sizeof(rtvia) + 16) {
      // An IPv6 next hop for an IPv4 route.
      rtvia via{};
      std::memcpy(&via, RTA_DATA(a), sizeof via);
      if (via.rtvia_family != AF_INET6) continue;
      family = AF_INET6;
      hop_length = 16;
      std::memcpy(hop, static_cast<const unsigned char*>(RTA_DATA(a)) + sizeof via, 16);
    }
  }
  if (ifindex <= 0) return Verdict::unknown;
  return neighbour_verdict(family, hop, hop_length, ifindex);
}

NeighbourGate::Verdict NeighbourGate::neighbour_verdict(int family, const void* address,
                                                        unsigned length, int ifindex) {
  Request r;
  auto* nd = r.start<ndmsg>(RTM_GETNEIGH, ++seq_);
  nd->ndm_family = static_cast<std::uint8_t>(family);
  nd->ndm_ifindex = ifindex;
  r.add(NDA_DST, address, length);

  alignas(nlmsghdr) unsigned char reply[512];
  unsigned got = 0;
  if (!ask(r.data(), r.length, reply, sizeof reply, &got)) return Verdict::unknown;
  const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
  if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
    const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
    // A kernel that cannot look up one entry (before Linux 5.0) never will:
    // the gate stands aside and everything passes, as without it.
    if (error == EOPNOTSUPP || error == EINVAL) stands_aside_ = true;
    // No entry (ENOENT): the first send makes it.
    return Verdict::unknown;
  }
  if (h->nlmsg_type != RTM_NEWNEIGH || h->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) {
    return Verdict::unknown;
  }
  const auto* entry = static_cast<const ndmsg*>(NLMSG_DATA(h));
  return resolves_nothing(entry->ndm_state) ? Verdict::hold : Verdict::pass;
}

// One request to the kernel and its answer. The kernel handles a request in
// the sending call and queues its answer before that call returns, so both
// calls run without waiting; an answer left from an earlier request (its
// sequence number older) is skipped.
bool NeighbourGate::ask(const void* request, unsigned length, unsigned char* reply,
                        unsigned room, unsigned* got) {
  const int fd = g_route_fd.load(std::memory_order_relaxed);
  if (fd < 0) return false;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = sendto(fd, request, length, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&kernel),
                  sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(length)) return false;
  const std::uint32_t seq = reinterpret_cast<const nlmsghdr*>(request)->nlmsg_seq;
  for (;;) {
    const ssize_t n = recv(fd, reply, room, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return false;
    const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
    if (h->nlmsg_seq != seq) continue;
    if (static_cast<std::size_t>(n) > room || h->nlmsg_len > static_cast<std::size_t>(n)) {
      return false;
    }
    *got = static_cast<unsigned>(n);
    return true;
  }
}

}  // namespace ntpserver
