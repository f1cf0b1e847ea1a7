#include "query.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ntp.h"
#include "ntpserver.h"
#include "timestamp.h"

namespace ntpserver {

void build_request(std::uint8_t* packet, NtpTime now) {
  std::memset(packet, 0, kPacketSize);
  packet[kOffLiVnMode] = kByteClientRequest;
  write_timestamp(packet + kOffTransmit, now);
}

int query_exchange(const char* host, int port, std::uint8_t* packet, int packet_len,
                   std::uint8_t* sent_transmit) {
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
  const timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  build_request(packet, read_clock());
  if (sent_transmit != nullptr) std::memcpy(sent_transmit, packet + kOffTransmit, kTimestampSize);
  if (send(fd, packet, kPacketSize, 0) != static_cast<ssize_t>(kPacketSize)) {
    const int err = errno;
    freeaddrinfo(found);
    close(fd);
    set_sock_error("send", port, err);
    return kFail;
  }
  const ssize_t got = recv(fd, packet, kPacketSize, 0);
  freeaddrinfo(found);
  close(fd);
  if (got == static_cast<ssize_t>(kPacketSize)) {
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
  return ntpserver::query_exchange(host, port, packet, packet_len, nullptr);
}
