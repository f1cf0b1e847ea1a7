// Replies that would wait for a neighbour that never answers. A reply to an
// address on one of the host's links waits in the kernel's neighbour queue
// while the address resolves (about 3 s, then it is dropped), charged to the
// server socket's send buffer at some 800 bytes per 48-byte reply. Requests
// forged from unused addresses of a link can so fill the buffer, and then
// every reply fails, the real clients' with the rest.
//
// The gate holds such replies back, and only under pressure: while the
// socket holds more than an eighth of its send buffer, each reply's next
// hop is looked up, as the kernel's own send would route it, and a reply to
// a neighbour with no link-layer address (resolving, failed) is not sent.
// Local routes and resolved, stale and no-ARP neighbours pass, and so does
// everything when the kernel cannot be asked. The answers are kept for 1 s
// in a fixed table; nothing is allocated per request, and every request to
// the kernel is made without waiting (netlink answers in the caller's own
// system call).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "control_data.h"

namespace ntpserver {

class NeighbourGate {
 public:
  // `fd`: the server's socket, bound and configured.
  explicit NeighbourGate(int fd);
  ~NeighbourGate();
  NeighbourGate(const NeighbourGate&) = delete;
  NeighbourGate& operator=(const NeighbourGate&) = delete;

  // Once per batch of `requests`: true when the replies the socket still
  // holds take more than an eighth of its send buffer (SIOCOUTQ, asked at
  // most once per tick of the coarse clock or per 64 requests). Also
  // starts the batch's budget of look-ups.
  bool pressed(unsigned requests);

  // Under pressure only: false when the reply to the request `received`
  // (its sender, and the address it was sent to as `control` says) would
  // wait for a neighbour with no link-layer address.
  bool may_reply(const msghdr& received, const ControlData& control);

 private:
  enum class Verdict : std::uint8_t { pass, hold, unknown };
  struct Entry {
    std::uint32_t peer = 0;  // network order; 0 with expires 0: free
    std::uint32_t local = 0;
    std::int64_t expires_ns = 0;  // monotonic
    Verdict verdict = Verdict::pass;
  };
  static constexpr unsigned kSlots = 1024;  // a power of two
  static constexpr unsigned kProbes = 8;

  Verdict look_up(const sockaddr_in& peer, in_addr local);
  Verdict neighbour_verdict(int family, const void* address, unsigned length, int ifindex);
  bool ask(const void* request, unsigned length, unsigned char* reply, unsigned room,
           unsigned* got);
  bool open_route_socket();

  int fd_;
  int limit_ = 0;  // bytes queued above which the gate looks
  std::uint16_t port_ = 0;  // network order
  std::uint32_t mark_ = 0;
  std::uint32_t uid_ = 0;
  std::uint32_t seq_ = 0;
  std::int64_t checked_ns_ = -1;  // when the send queue was last measured
  unsigned unchecked_ = 0;  // requests since
  bool pressure_ = false;  // what it showed
  unsigned budget_ = 0;  // look-ups left in this batch
  std::int64_t now_ns_ = 0;  // of this batch
  // No netlink socket, or a kernel that cannot look up a neighbour:
  // everything passes.
  bool stands_aside_ = false;
  Entry table_[kSlots];
};

// Closes the gate's netlink socket, if one is open: for a forked child's
// stop, which releases its copies of the server's descriptors.
void close_route_socket();

}  // namespace ntpserver
