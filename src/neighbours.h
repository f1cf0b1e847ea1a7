// SPDX-License-Identifier: MIT
// Replies that would wait for a neighbour that never answers. A reply to an
// address on one of the host's links waits in the kernel's neighbour queue
// while the address resolves (about 3 s, then it is dropped), charged to the
// server socket's send buffer at some 800 bytes per 48-byte reply. Requests
// forged from unused addresses of a link can so fill the buffer, and then
// every reply fails, the real clients' with the rest.
//
// The gate holds such replies back, and only under pressure: while a socket
// holds more than an eighth of its send buffer, each reply's next hop is
// judged as the kernel's own send would route it. A reply to a neighbour
// with no link-layer address (resolving, failed) is not sent; one to an
// address of the link that has no neighbour entry at all (which a forger
// can name afresh with every request) is sent only within a small budget
// per second, enough for a host that is new to the link but not for a
// forger to fill the buffer. Local routes, resolved, stale, delay, probe,
// permanent and no-ARP neighbours and addresses off the link pass, and so
// does everything when the kernel cannot be asked.
//
// What it costs stays bounded whatever the forger sends. Loopback and the
// address asked need no question; each reply's verdict is kept for 1 s in a
// fixed table; the kernel is asked about a new address (over netlink, which
// answers in the caller's own system call, so nothing waits) at most a
// fixed number of times per second; and what one question of a route tells
// of all the addresses under it (that they are off the link behind a given
// gateway, or on it) stands for them meanwhile, while the addresses of a
// link with no neighbour there are asked about from an allowance of their
// own, so that a forger's cannot take the questions about anyone else.
// Neighbours that resolve need no question at all: the kernel's neighbour
// table is read once at the first pressure, and its announcements of every
// change (a host that comes up asks for the server's address first, and so
// makes itself known) are read at each batch under pressure. Nothing is
// allocated per request, for IPv4 and IPv6 alike.
#pragma once

#include <cstdint>

#include "control_data.h"

namespace ntpserver {

class NeighbourGate {
 public:
  // Two sides: 0 for the IPv4 socket, 1 for the IPv6 one.
  static constexpr unsigned kSides = 2;

  NeighbourGate() = default;
  ~NeighbourGate();
  NeighbourGate(const NeighbourGate&) = delete;
  NeighbourGate& operator=(const NeighbourGate&) = delete;

  // The server's socket of `side`, bound and configured.
  void watch(unsigned side, int fd);

  // Once per batch of `requests` read from `side`: true when the replies
  // that socket still holds take more than an eighth of its send buffer
  // (SIOCOUTQ, asked at most once per tick of the coarse clock or per 64
  // requests; the kernel's news of its neighbours are read then too).
  bool pressed(unsigned side, unsigned requests);

  // Under pressure only: false when the reply from `side` to `peer` (its
  // port in network order), sent from the address `control` names, would
  // wait for a neighbour that may never answer.
  bool may_reply(unsigned side, const IpAddress& peer, std::uint16_t peer_port,
                 const ControlData& control);

 private:
  enum class Verdict : std::uint8_t { pass, hold };
  // What one look-up found: a verdict, no neighbour entry at all for an
  // on-link peer, or no answer from the kernel.
  enum class Found : std::uint8_t { pass, hold, no_entry, no_answer };

  // A verdict for one peer and local address.
  struct Entry {
    IpAddress peer;  // family AF_UNSPEC: free
    IpAddress local;
    std::int64_t expires_ns = 0;
    std::int64_t used_ns = 0;
    Verdict verdict = Verdict::pass;
    bool self = false;  // judged by the peer's own neighbour entry
  };
  // A neighbour that the kernel announced as resolved.
  struct Known {
    IpAddress address;  // family AF_UNSPEC: free
    int ifindex = 0;
    std::int64_t seen_ns = 0;
    std::uint32_t epoch = 0;  // of the last reading of the table that held it
  };
  // What one look-up of a route tells of every address under it.
  struct Range {
    enum class Kind : std::uint8_t { none, pass, gateway, link };
    IpAddress local;
    IpAddress prefix;
    unsigned length = 0;
    Kind kind = Kind::none;
    Verdict verdict = Verdict::pass;  // of a gateway
    std::int64_t expires_ns = 0;
  };
  // The kernel's answer about one route.
  struct Route {
    bool answered = false;
    bool routed = false;   // false: no route, the send fails at once
    bool unicast = false;  // only unicast routes have a next hop
    int family = 0;
    int ifindex = 0;
    bool gateway = false;
    bool multipath = false;
    unsigned hop_length = 0;
    std::uint8_t hop[16] = {};
    unsigned prefix_length = 0;
  };
  // Per-second allowances, kept as time's worth of credit.
  struct Allowance {
    std::int64_t credit_ns = 0;
    std::int64_t last_ns = 0;
    bool take(std::int64_t now_ns, std::int64_t cost_ns, std::int64_t most_ns);
  };
  struct Side {
    int fd = -1;
    int limit = 0;  // bytes queued above which the gate looks
    std::uint32_t mark = 0;
    std::int64_t checked_ns = -1;  // when the send queue was last measured
    unsigned unchecked = 0;        // requests since
    bool pressure = false;         // what it showed
  };

  static constexpr unsigned kSlots = 1024;  // a power of two
  static constexpr unsigned kProbes = 8;
  static constexpr unsigned kKnownSlots = 512;  // a power of two
  static constexpr unsigned kRanges = 32;

  Found look_up(const Side& side, const IpAddress& peer, std::uint16_t peer_port,
                const IpAddress& local, bool* self);
  Route ask_route(const Side& side, const IpAddress& peer, std::uint16_t peer_port,
                  const IpAddress& local, bool whole_range);
  Found neighbour_state(int family, const void* address, unsigned length, int ifindex);
  bool ask(const void* request, unsigned length, unsigned char* reply, unsigned room);
  bool open_sockets();
  void ask_for_table();
  void read_news();
  void learn(unsigned short type, const unsigned char* message, unsigned length);

  Entry* find(const IpAddress& peer, const IpAddress& local, Entry** spare);
  Known* known(const IpAddress& address, int ifindex, Known** spare);
  bool known_anywhere(const IpAddress& address);
  const Range* range_for(const IpAddress& peer, const IpAddress& local) const;
  void note_range(const IpAddress& peer, const IpAddress& local, const Route& route,
                  Range::Kind kind, Verdict verdict);

  Side sides_[kSides];
  std::uint16_t port_ = 0;  // network order
  std::uint32_t uid_ = 0;
  std::uint32_t seq_ = 0;
  std::int64_t now_ns_ = 0;  // of this batch
  bool reading_table_ = false;  // its parts are still coming
  bool lost_news_ = false;      // since the table was last asked for
  std::uint32_t epoch_ = 0;     // readings of the table asked for
  Allowance lookups_;
  Allowance link_lookups_;  // of addresses in a range known to be on a link
  Allowance strangers_;  // replies to on-link addresses with no neighbour entry
  // No netlink socket, or a kernel that cannot look up one neighbour:
  // everything passes.
  bool stands_aside_ = false;
  bool opened_ = false;  // the first pressure has set up the sockets
  Entry table_[kSlots];
  Known known_[kKnownSlots];
  Range ranges_[kRanges];
};

// Opens the netlink socket that the gate asks the kernel on, if it can and
// it is not open: once per start, on the starting thread. Without it (a
// sandbox that forbids netlink sockets) the gate stands aside.
void open_route_socket();

// Closes the gate's netlink sockets, if any are open: for a forked child's
// stop, which releases its copies of the server's descriptors.
void close_route_socket();

}  // namespace ntpserver
