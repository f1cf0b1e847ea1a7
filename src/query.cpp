#include "query.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "control_data.h"
#include "ntp.h"
#include "ntpserver.h"
#include "packet.h"
#include "timestamp.h"

namespace ntpserver {

namespace {

constexpr std::int64_t kReplyWaitNs = 5'000'000'000;

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// One received datagram of the exchange, with its arrival time and the
// clocks as the receive returned.
struct Arrival {
  ssize_t length = -1;  // -1: no datagram before the deadline, or an error
  NtpTime at{};
  ClockReading clocks{};
  int error = 0;  // the receive's errno, when it failed before the deadline
};

// Errors that a connected UDP socket reports for an ICMP message quoting
// its address pair (port, protocol, host or network unreachable,
// administratively prohibited, parameter problem). Anyone on the path can
// forge one, so a sync must not take it for the upstream's answer.
bool reports_icmp(int error) {
  switch (error) {
    case ECONNREFUSED:
    case EACCES:  // IPv6's administratively prohibited
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENONET:
    case ENOPROTOOPT:
    case EPROTO:
    case EOPNOTSUPP:
    case EMSGSIZE:
      return true;
    default:
      return false;
  }
}

// Waits until `deadline` (monotonic ns) for the next datagram and reads at
// most 48 bytes of it into `into`. A signal handler that runs meanwhile
// does not end the wait.
Arrival receive_until(int fd, std::int64_t deadline, std::uint8_t* into) {
  for (;;) {
    const std::int64_t left = deadline - monotonic_ns();
    if (left <= 0) return {};
    const timespec wait{static_cast<time_t>(left / 1'000'000'000),
                        static_cast<long>(left % 1'000'000'000)};
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ppoll(&pfd, 1, &wait, nullptr);
    if (ready < 0 && errno != EINTR) return {};
    if (ready <= 0) continue;
    iovec iov{into, kPacketSize};
    alignas(cmsghdr) unsigned char control[kReceiveControlRoom];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(fd, &m, MSG_DONTWAIT);
    const int err = errno;
    const ClockReading read_at = read_clocks();
    if (got < 0) {
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
      return {-1, {}, {}, err};  // a refused port, for one
    }
    Arrival a{got, read_at.real, read_at};
    const ControlData data = parse_control(m);
    if (data.stamped) a.at = kernel_stamp(data.stamp);
    return a;
  }
}

// The datagram that ends the exchange, left in `packet`, which holds the
// request until then.
Arrival await_reply(int fd, std::uint8_t* packet, Await await) {
  const std::int64_t deadline = monotonic_ns() + kReplyWaitNs;
  if (await == Await::first_datagram) return receive_until(fd, deadline, packet);
  Packet reply;
  for (;;) {
    const Arrival a = receive_until(fd, deadline, reply.data());
    if (a.length < 0 && reports_icmp(a.error)) continue;  // the reply may still come
    if (a.length < 0) return a;
    const std::span<const std::uint8_t> read(reply.data(), static_cast<std::size_t>(a.length));
    if (answers_request(read, PacketBytes(packet, kPacketSize))) {
      std::memcpy(packet, reply.data(), kPacketSize);
      return a;
    }
  }
}

}  // namespace

int query_exchange(const char* host, int port, std::uint8_t* packet, int packet_len,
                   Await await, ExchangeTimes* times) {
  if (host == nullptr || host[0] == '\0' || packet == nullptr ||
      packet_len < static_cast<int>(kPacketSize)) {
    set_error_fixed("bad params - need a host and a packet buffer of at least 48 bytes");
    return kFail;
  }
  if (port < 1 || port > 65535) {
    set_error_format("bad port %d - must be between 1 and 65535", port);
    return kFail;
  }
  char service[16];
  std::snprintf(service, sizeof service, "%d", port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, service, &hints, &found) != 0 || found == nullptr) {
    if (found != nullptr) freeaddrinfo(found);
    set_error_format("cannot resolve host \"%s\" - check the name and your DNS/network", host);
    return kFail;
  }
  const addrinfo* first = found;  // later results are never tried
  const int fd = socket(first->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int err = errno;
    freeaddrinfo(found);
    set_sock_error("socket()", port, err);
    return kFail;
  }
  if (connect(fd, first->ai_addr, first->ai_addrlen) != 0) {
    const int err = errno;
    freeaddrinfo(found);
    close(fd);
    set_sock_error("connect", port, err);
    return kFail;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);

  // T1 is read only now, after the look-up and the socket's set-up, so
  // that their time never enters a measurement.
  const ClockReading sent_clocks = read_clocks();
  const NtpTime sent = sent_clocks.real;
  const Packet request = build_request(sent);
  std::memcpy(packet, request.data(), kPacketSize);
  if (send(fd, packet, kPacketSize, 0) != static_cast<ssize_t>(kPacketSize)) {
    const int err = errno;
    freeaddrinfo(found);
    close(fd);
    set_sock_error("send", port, err);
    return kFail;
  }
  const Arrival reply = await_reply(fd, packet, await);
  freeaddrinfo(found);
  close(fd);
  if (reply.length == static_cast<ssize_t>(kPacketSize)) {
    if (times != nullptr) *times = ExchangeTimes{sent, reply.at, sent_clocks, reply.clocks};
    clear_error();
    return static_cast<int>(kPacketSize);
  }
  set_error_format(
      "no reply from %s:%d within 5s (server unreachable, blocked by firewall, or not an NTP "
      "server)",
      host, port);
  return kFail;
}

}  // namespace ntpserver

extern "C" NTPSERVER_API int ntp_query(const char* host, int port, unsigned char* packet,
                                       int packet_len) {
  return ntpserver::query_exchange(host, port, packet, packet_len,
                                   ntpserver::Await::first_datagram, nullptr);
}
