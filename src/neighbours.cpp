// SPDX-License-Identifier: MIT
#include "neighbours.h"

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "timestamp.h"

namespace ntpserver {

namespace {

// How long an answer holds: a neighbour that starts to resolve, or stops,
// changes the verdict within this time (at once when the kernel says so).
constexpr std::int64_t kKeepNs = 1'000'000'000;
// Questions to the kernel about new addresses: at most this many per
// second, and this many at once after a quiet spell. A reply whose address
// is not in the table and finds none left is judged by what is known of
// its route, else held back; one whose answer has merely aged keeps it.
constexpr std::int64_t kLookupNs = 1'000'000'000 / 2000;
constexpr std::int64_t kLookupBurstNs = 64 * kLookupNs;
constexpr std::int64_t kLinkLookupNs = 1'000'000'000 / 1000;
constexpr std::int64_t kLinkLookupBurstNs = 32 * kLinkLookupNs;
// Replies to on-link addresses that have no neighbour entry at all: each
// opens one that waits some 3 s for an answer, holding its reply.
constexpr std::int64_t kStrangerNs = 1'000'000'000 / 100;
constexpr std::int64_t kStrangerBurstNs = 16 * kStrangerNs;
// The send queue is measured once per tick of the coarse clock (1 to 4 ms)
// or per this many requests, whichever comes first: in between, no flood
// can queue more than a small part of the eighth that the gate allows.
constexpr unsigned kRequestsPerCheck = 64;
// The kernel's announcements read per batch at most, and the room for them.
constexpr unsigned kNewsPerCheck = 16;
constexpr int kNewsBuffer = 1 << 20;

// The gate's netlink sockets, closed by the server thread as it ends, or by
// a forked child's stop. One asks questions: opened by the start, so that
// whether the gate can work is known (and can be seen among the process's
// descriptors) before the first client; it costs a descriptor and nothing
// else, since the kernel sends it nothing unasked. The other hears the
// kernel's announcements of its neighbours, which queue up from the moment
// it exists: opened by the server thread at the first pressure.
std::atomic<int> g_route_fd{-1};
std::atomic<int> g_news_fd{-1};

std::int64_t coarse_monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return ns_from_timespec(ts);
}

constexpr unsigned size_of(int family) { return family == AF_INET6 ? 16 : 4; }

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

bool is_loopback(const IpAddress& a) {
  if (a.family == AF_INET) return a.bytes[0] == 127;
  static constexpr std::uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.family == AF_INET6 && std::memcmp(a.bytes, kLoopback6, 16) == 0;
}

// Whether `a` lies in prefix/length (both of one family).
bool within(const IpAddress& a, const IpAddress& prefix, unsigned length) {
  if (a.family != prefix.family) return false;
  const unsigned whole = length / 8;
  if (std::memcmp(a.bytes, prefix.bytes, whole) != 0) return false;
  if (length % 8 == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF00u >> (length % 8));
  return ((a.bytes[whole] ^ prefix.bytes[whole]) & mask) == 0;
}

unsigned hash_of(const IpAddress& a) {
  std::uint32_t h = 2166136261u ^ a.scope;
  for (unsigned i = 0; i < size_of(a.family); ++i) h = (h ^ a.bytes[i]) * 16777619u;
  return h ^ (h >> 15);
}

}  // namespace

void close_route_socket() {
  for (std::atomic<int>* socket : {&g_route_fd, &g_news_fd}) {
    const int fd = socket->exchange(-1);
    if (fd >= 0) close(fd);
  }
}

NeighbourGate::~NeighbourGate() { close_route_socket(); }

bool NeighbourGate::Allowance::take(std::int64_t now_ns, std::int64_t cost_ns,
                                    std::int64_t most_ns) {
  credit_ns += now_ns - last_ns;  // the first pressure finds it full
  if (credit_ns > most_ns) credit_ns = most_ns;
  last_ns = now_ns;
  if (credit_ns < cost_ns) return false;
  credit_ns -= cost_ns;
  return true;
}

void NeighbourGate::watch(unsigned side, int fd) {
  Side& s = sides_[side];
  s = Side{};
  s.fd = fd;
  int size = 0;
  socklen_t len = sizeof size;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) == 0) s.limit = size / 8;
  sockaddr_storage self{};
  len = sizeof self;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0) {
    // Both families keep the port at the same place.
    port_ = reinterpret_cast<const sockaddr_in*>(&self)->sin_port;
  }
  std::uint32_t mark = 0;
  len = sizeof mark;
  if (getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len) == 0) s.mark = mark;
  // The socket routes as the user that made it, a moment ago, even if the
  // host changes its user later.
  uid_ = static_cast<std::uint32_t>(geteuid());
}

void open_route_socket() {
  if (g_route_fd.load() >= 0) return;
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd >= 0) g_route_fd.store(fd);
}

bool NeighbourGate::open_sockets() {
  opened_ = true;
  // Normally open since the start; tried once more for a start that could
  // not (out of descriptors then, say).
  open_route_socket();
  if (g_route_fd.load(std::memory_order_relaxed) < 0) {
    stands_aside_ = true;
    return false;
  }
  // Without the announcements new neighbours are found by asking alone.
  const int news = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (news >= 0) {
    sockaddr_nl groups{};
    groups.nl_family = AF_NETLINK;
    groups.nl_groups = RTMGRP_NEIGH;
    // Room for the bursts of a busy link: a neighbour table's worth of
    // announcements can come at once when resolutions time out together.
    setsockopt(news, SOL_SOCKET, SO_RCVBUF, &kNewsBuffer, sizeof kNewsBuffer);
    if (bind(news, reinterpret_cast<sockaddr*>(&groups), sizeof groups) == 0) {
      g_news_fd.store(news);
      ask_for_table();
    } else {
      close(news);
    }
  }
  return true;
}

// The whole neighbour table, as it stands, to know the neighbours that
// resolved before the announcements were heard. Its parts come on the same
// socket as the announcements, a few at each reading.
void NeighbourGate::ask_for_table() {
  Request r;
  auto* nd = r.start<ndmsg>(RTM_GETNEIGH, ++seq_);
  reinterpret_cast<nlmsghdr*>(r.bytes)->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  nd->ndm_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const ssize_t sent = sendto(g_news_fd.load(std::memory_order_relaxed), r.data(), r.length,
                              MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  reading_table_ = sent == static_cast<ssize_t>(r.length);
  lost_news_ = false;
  ++epoch_;
}

bool NeighbourGate::pressed(unsigned side, unsigned requests) {
  Side& s = sides_[side];
  const std::int64_t now = coarse_monotonic_ns();
  s.unchecked += requests;
  bool checked = false;
  if (now != s.checked_ns || s.unchecked >= kRequestsPerCheck) {
    int queued = 0;
    s.pressure = ioctl(s.fd, SIOCOUTQ, &queued) == 0 && queued > s.limit;
    s.checked_ns = now;
    s.unchecked = 0;
    checked = true;
  }
  now_ns_ = now;
  // Under pressure at every batch: a host that made itself known just
  // before its request is known when the request is judged.
  if ((checked || s.pressure) && g_news_fd.load(std::memory_order_relaxed) >= 0) read_news();
  if (!s.pressure || stands_aside_ || (!opened_ && !open_sockets())) {
    return false;
  }
  return true;
}

bool NeighbourGate::may_reply(unsigned side, const IpAddress& peer, std::uint16_t peer_port,
                              const ControlData& control) {
  if (stands_aside_ || peer.family == AF_UNSPEC) return true;
  // To this host itself: nothing to resolve.
  if (is_loopback(peer) || same_address(peer, control.local)) return true;
  Entry* spare = nullptr;
  Entry* found = find(peer, control.local, &spare);
  if (found != nullptr) found->used_ns = now_ns_;
  if (found != nullptr && found->expires_ns > now_ns_) return found->verdict == Verdict::pass;
  if (known_anywhere(peer)) return true;
  // Addresses of a link already seen to have no neighbour there are a
  // forger's favourite: they are asked about from an allowance of their
  // own, so that they cannot take the questions about anyone else's.
  const Range* r = range_for(peer, control.local);
  const bool on_link = r != nullptr && r->kind == Range::Kind::link;
  if (on_link ? link_lookups_.take(now_ns_, kLinkLookupNs, kLinkLookupBurstNs)
              : lookups_.take(now_ns_, kLookupNs, kLookupBurstNs)) {
    bool self = false;
    const Found f = look_up(sides_[side], peer, peer_port, control.local, &self);
    if (f == Found::no_answer) return true;  // as without the gate
    // An address of the link with no entry: its reply opens one.
    if (f == Found::no_entry) return strangers_.take(now_ns_, kStrangerNs, kStrangerBurstNs);
    Entry& slot = found != nullptr ? *found : *spare;
    slot.peer = peer;
    slot.local = control.local;
    slot.expires_ns = now_ns_ + kKeepNs;
    slot.used_ns = now_ns_;
    slot.verdict = f == Found::pass ? Verdict::pass : Verdict::hold;
    slot.self = self;
    return f == Found::pass;
  }
  if (found != nullptr) return found->verdict == Verdict::pass;
  if (r == nullptr || on_link) return false;
  return r->kind == Range::Kind::pass || r->verdict == Verdict::pass;
}

NeighbourGate::Entry* NeighbourGate::find(const IpAddress& peer, const IpAddress& local,
                                          Entry** spare) {
  const unsigned home = hash_of(peer) & (kSlots - 1);
  *spare = nullptr;  // a free slot, else the least recently used
  for (unsigned i = 0; i < kProbes; ++i) {
    Entry& e = table_[(home + i) & (kSlots - 1)];
    if (same_address(e.peer, peer) && e.local.family == local.family &&
        (local.family == AF_UNSPEC || same_address(e.local, local))) {
      return &e;
    }
    if (*spare == nullptr || ((*spare)->peer.family != AF_UNSPEC &&
                              (e.peer.family == AF_UNSPEC || e.used_ns < (*spare)->used_ns))) {
      *spare = &e;
    }
  }
  return nullptr;
}

NeighbourGate::Known* NeighbourGate::known(const IpAddress& address, int ifindex, Known** spare) {
  const unsigned home = hash_of(address) & (kKnownSlots - 1);
  *spare = nullptr;  // a free slot, else the one heard of longest ago
  for (unsigned i = 0; i < kProbes; ++i) {
    Known& k = known_[(home + i) & (kKnownSlots - 1)];
    if (k.ifindex == ifindex && same_address(k.address, address)) return &k;
    if (*spare == nullptr || ((*spare)->address.family != AF_UNSPEC &&
                              (k.address.family == AF_UNSPEC || k.seen_ns < (*spare)->seen_ns))) {
      *spare = &k;
    }
  }
  return nullptr;
}

bool NeighbourGate::known_anywhere(const IpAddress& address) {
  const unsigned home = hash_of(address) & (kKnownSlots - 1);
  for (unsigned i = 0; i < kProbes; ++i) {
    const Known& k = known_[(home + i) & (kKnownSlots - 1)];
    if (same_address(k.address, address)) return true;
  }
  return false;
}

// The most specific range still fresh that holds `peer` as seen from `local`.
const NeighbourGate::Range* NeighbourGate::range_for(const IpAddress& peer,
                                                     const IpAddress& local) const {
  const Range* best = nullptr;
  for (const Range& r : ranges_) {
    if (r.kind == Range::Kind::none || r.expires_ns <= now_ns_ || r.local.family != local.family ||
        (local.family != AF_UNSPEC && !same_address(r.local, local)) ||
        !within(peer, r.prefix, r.length)) {
      continue;
    }
    if (best == nullptr || r.length > best->length) best = &r;
  }
  return best;
}

void NeighbourGate::note_range(const IpAddress& peer, const IpAddress& local, const Route& route,
                               Range::Kind kind, Verdict verdict) {
  IpAddress prefix = peer;
  prefix.scope = 0;
  const unsigned length = route.prefix_length;
  for (unsigned bit = length; bit < size_of(peer.family) * 8; ++bit) {
    prefix.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
  Range* slot = nullptr;
  for (Range& r : ranges_) {
    const bool same = r.kind != Range::Kind::none && r.length == length &&
                      r.local.family == local.family &&
                      (local.family == AF_UNSPEC || same_address(r.local, local)) &&
                      same_address(r.prefix, prefix);
    if (same) {
      slot = &r;
      break;
    }
    if (slot == nullptr || r.expires_ns < slot->expires_ns) slot = &r;
  }
  *slot = Range{local, prefix, length, kind, verdict, now_ns_ + kKeepNs};
}

// The route the reply's own send takes: to the request's sender, from the
// address the request came to, UDP from the server's port to the sender's,
// with the socket's mark and user and no output interface (the send names
// none, except the interface of a link-local address). First the route as
// it stands in the table (`whole_range`), which tells how far its answer
// holds; a route of several next hops is then asked again for the one this
// reply takes.
NeighbourGate::Route NeighbourGate::ask_route(const Side& side, const IpAddress& peer,
                                              std::uint16_t peer_port, const IpAddress& local,
                                              bool whole_range) {
  Request r;
  auto* rt = r.start<rtmsg>(RTM_GETROUTE, ++seq_);
  const unsigned size = size_of(peer.family);
  rt->rtm_family = static_cast<std::uint8_t>(peer.family);
  rt->rtm_dst_len = static_cast<std::uint8_t>(size * 8);
  if (whole_range) rt->rtm_flags = RTM_F_FIB_MATCH;
  r.add(RTA_DST, peer.bytes, size);
  if (local.family == peer.family) {
    rt->rtm_src_len = static_cast<std::uint8_t>(size * 8);
    r.add(RTA_SRC, local.bytes, size);
  }
  if (peer.scope != 0) r.add(RTA_OIF, &peer.scope, 4);
  const std::uint8_t proto = IPPROTO_UDP;
  r.add(RTA_IP_PROTO, &proto, 1);
  r.add(RTA_SPORT, &port_, 2);
  r.add(RTA_DPORT, &peer_port, 2);
  if (side.mark != 0) r.add(RTA_MARK, &side.mark, 4);
  r.add(RTA_UID, &uid_, 4);

  Route route;
  alignas(nlmsghdr) unsigned char reply[1024];
  if (!ask(r.data(), r.length, reply, sizeof reply)) return route;
  const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
  route.answered = true;
  if (h->nlmsg_type == NLMSG_ERROR) return route;  // no route
  if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
    route.answered = false;
    return route;
  }
  route.routed = true;
  const auto* answer = static_cast<const rtmsg*>(NLMSG_DATA(h));
  route.prefix_length = answer->rtm_dst_len <= size * 8 ? answer->rtm_dst_len : size * 8;
  // Local, broadcast and multicast routes resolve no neighbour.
  route.unicast = answer->rtm_type == RTN_UNICAST;
  if (!route.unicast) return route;
  route.family = peer.family;
  route.hop_length = size;
  std::memcpy(route.hop, peer.bytes, size);
  int left = static_cast<int>(RTM_PAYLOAD(h));
  for (const rtattr* a = RTM_RTA(answer); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    const unsigned length = RTA_PAYLOAD(a);
    if (a->rta_type == RTA_OIF && length == 4) {
      std::memcpy(&route.ifindex, RTA_DATA(a), 4);
    } else if (a->rta_type == RTA_GATEWAY && length == size) {
      std::memcpy(route.hop, RTA_DATA(a), size);
      route.gateway = true;
    } else if (a->rta_type == RTA_VIA && length == sizeof(rtvia) + 16) {
      // An IPv6 next hop for an IPv4 route.
      rtvia via{};
      std::memcpy(&via, RTA_DATA(a), sizeof via);
      if (via.rtvia_family != AF_INET6) continue;
      route.family = AF_INET6;
      route.hop_length = 16;
      std::memcpy(route.hop, static_cast<const unsigned char*>(RTA_DATA(a)) + sizeof via, 16);
      route.gateway = true;
    } else if (a->rta_type == RTA_MULTIPATH) {
      route.multipath = true;
    }
  }
  return route;
}

NeighbourGate::Found NeighbourGate::look_up(const Side& side, const IpAddress& peer,
                                            std::uint16_t peer_port, const IpAddress& local,
                                            bool* self) {
  Route route = ask_route(side, peer, peer_port, local, true);
  if (!route.answered) return Found::no_answer;
  // No route: the send fails at once, and nothing waits.
  if (!route.routed) return Found::pass;
  if (!route.unicast) {
    note_range(peer, local, route, Range::Kind::pass, Verdict::pass);
    return Found::pass;
  }
  if (route.multipath || route.ifindex <= 0) {
    // Which next hop is this reply's: only the kernel's own choice tells,
    // and it holds for this address alone.
    route = ask_route(side, peer, peer_port, local, false);
    if (!route.answered) return Found::no_answer;
    if (!route.routed || !route.unicast) return Found::pass;
    if (route.ifindex <= 0) return Found::no_answer;
    const Found f = neighbour_state(route.family, route.hop, route.hop_length, route.ifindex);
    // A gateway with no entry yet is one neighbour: its first reply makes it.
    return f == Found::no_entry && route.gateway ? Found::pass : f;
  }
  const Found f = neighbour_state(route.family, route.hop, route.hop_length, route.ifindex);
  if (route.gateway) {
    const Found g = f == Found::no_entry ? Found::pass : f;
    if (g != Found::no_answer) {
      note_range(peer, local, route, Range::Kind::gateway,
                 g == Found::pass ? Verdict::pass : Verdict::hold);
    }
    return g;
  }
  note_range(peer, local, route, Range::Kind::link, Verdict::hold);
  *self = true;
  return f;
}

NeighbourGate::Found NeighbourGate::neighbour_state(int family, const void* address,
                                                    unsigned length, int ifindex) {
  Request r;
  auto* nd = r.start<ndmsg>(RTM_GETNEIGH, ++seq_);
  nd->ndm_family = static_cast<std::uint8_t>(family);
  nd->ndm_ifindex = ifindex;
  r.add(NDA_DST, address, length);

  alignas(nlmsghdr) unsigned char reply[512];
  if (!ask(r.data(), r.length, reply, sizeof reply)) return Found::no_answer;
  const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
  if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
    const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
    // A kernel that cannot look up one entry (before Linux 5.0) never will:
    // the gate stands aside and everything passes, as without it.
    if (error == EOPNOTSUPP || error == EINVAL) {
      stands_aside_ = true;
      return Found::no_answer;
    }
    return error == ENOENT ? Found::no_entry : Found::no_answer;
  }
  if (h->nlmsg_type != RTM_NEWNEIGH || h->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) {
    return Found::no_answer;
  }
  const auto* entry = static_cast<const ndmsg*>(NLMSG_DATA(h));
  return resolves_nothing(entry->ndm_state) ? Found::hold : Found::pass;
}

// One request to the kernel and its answer. The kernel handles a request in
// the sending call and queues its answer before that call returns, so both
// calls run without waiting; an answer left from an earlier request (its
// sequence number older) is skipped.
bool NeighbourGate::ask(const void* request, unsigned length, unsigned char* reply,
                        unsigned room) {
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
    return true;
  }
}

// The kernel's announcements of changes to its neighbour table and the
// parts of the table asked for, as many as have come (up to a bound). Lost
// announcements (the socket's buffer overflowed) leave the list of known
// neighbours unsure: the table is asked for again, and what it no longer
// holds is forgotten once it has come whole.
void NeighbourGate::read_news() {
  const int fd = g_news_fd.load(std::memory_order_relaxed);
  alignas(nlmsghdr) unsigned char buffer[8192];
  for (unsigned i = 0; i < kNewsPerCheck; ++i) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == ENOBUFS) {
      lost_news_ = true;
      continue;
    }
    if (n <= 0) break;
    const auto got = static_cast<std::size_t>(n);
    for (std::size_t at = 0; at + sizeof(nlmsghdr) <= got;) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buffer + at);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > got - at) break;
      at += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_type == RTM_NEWNEIGH || h->nlmsg_type == RTM_DELNEIGH) {
        learn(h->nlmsg_type, static_cast<const unsigned char*>(NLMSG_DATA(h)),
              h->nlmsg_len - NLMSG_LENGTH(0));
      } else if ((h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) &&
                 reading_table_) {
        reading_table_ = false;
        if (h->nlmsg_type == NLMSG_DONE) {
          for (Known& k : known_) {
            if (k.epoch != epoch_) k = Known{};
          }
        }
      }
    }
  }
  if (lost_news_ && !reading_table_) ask_for_table();
}

// One announcement: a neighbour that resolves is known from now on; one
// that does not, or is gone, no longer is, and the replies judged by its
// own entry take its new state at once.
void NeighbourGate::learn(unsigned short type, const unsigned char* message, unsigned length) {
  if (length < sizeof(ndmsg)) return;
  ndmsg nd{};
  std::memcpy(&nd, message, sizeof nd);
  if (nd.ndm_family != AF_INET && nd.ndm_family != AF_INET6) return;
  IpAddress address;
  address.family = nd.ndm_family;
  bool named = false;
  int left = static_cast<int>(length - NLMSG_ALIGN(sizeof(ndmsg)));
  for (const auto* a = reinterpret_cast<const rtattr*>(message + NLMSG_ALIGN(sizeof(ndmsg)));
       RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    if (a->rta_type == NDA_DST && RTA_PAYLOAD(a) == size_of(address.family)) {
      std::memcpy(address.bytes, RTA_DATA(a), size_of(address.family));
      named = true;
    }
  }
  if (!named) return;
  // Link-local addresses are keyed with their interface.
  if (address.family == AF_INET6 && address.bytes[0] == 0xFE && (address.bytes[1] & 0xC0) == 0x80) {
    address.scope = static_cast<std::uint32_t>(nd.ndm_ifindex);
  }
  // Unicast neighbours only: sending to an address that resolves nothing
  // makes the kernel enter the (never resolving) multicast address its
  // solicitation goes to, a fresh one for each address a forger names.
  const bool resolved =
      type == RTM_NEWNEIGH && nd.ndm_type == RTN_UNICAST && !resolves_nothing(nd.ndm_state);
  Known* spare = nullptr;
  Known* k = known(address, nd.ndm_ifindex, &spare);
  if (resolved) {
    Known& slot = k != nullptr ? *k : *spare;
    slot = Known{address, nd.ndm_ifindex, now_ns_, epoch_};
  } else if (k != nullptr) {
    *k = Known{};
  }
  const unsigned home = hash_of(address) & (kSlots - 1);
  for (unsigned i = 0; i < kProbes; ++i) {
    Entry& e = table_[(home + i) & (kSlots - 1)];
    if (!e.self || !same_address(e.peer, address)) continue;
    e.verdict = resolved ? Verdict::pass : Verdict::hold;
    e.expires_ns = now_ns_ + kKeepNs;
  }
}

}  // namespace ntpserver
