#include "probe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>

namespace ntpserve {

namespace {

// Closes the socket on every way out.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd != -1) close(fd);
  }
};

}  // namespace

ntpserver::NtpTime clock_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ntpserver::ntp_from_timespec(ts);
}

Probe probe(const std::string& host, int port, std::chrono::milliseconds wait) {
  Probe result;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return result;
  Socket sock;
  sock.fd = socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const bool connected =
      sock.fd != -1 && connect(sock.fd, found->ai_addr, found->ai_addrlen) == 0;
  freeaddrinfo(found);
  if (!connected) return result;

  result.t1 = clock_now();
  const ntpserver::Packet request = ntpserver::build_request(result.t1);
  if (send(sock.fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    if (errno == ECONNREFUSED) result.outcome = Probe::Outcome::refused;
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{sock.fd, POLLIN, 0};
    const int n = poll(&ready, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::uint8_t buf[512];
    const ssize_t got = recv(sock.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0) {
      // A connected UDP socket hears the ICMP error of its own peer.
      if (errno == ECONNREFUSED) {
        result.outcome = Probe::Outcome::refused;
        return result;
      }
      if (errno == EAGAIN || errno == EINTR) continue;
      return result;
    }
    // A longer reply is read as its first 48 bytes, as the library reads it.
    const std::span<const std::uint8_t> read(
        buf, std::min(static_cast<std::size_t>(got), ntpserver::kPacketSize));
    if (ntpserver::answers_request(read, request)) {
      result.t4 = clock_now();
      std::copy_n(buf, ntpserver::kPacketSize, result.reply.begin());
      result.outcome = Probe::Outcome::answered;
      return result;
    }
  }
  result.outcome = Probe::Outcome::silent;
  return result;
}

}  // namespace ntpserve
