// SPDX-License-Identifier: MIT
// What ntpserve tells about itself as a service: which families and which
// protections its own sockets show, where systemd's notification socket is,
// and the one-line status that `systemctl status` shows. Pure: the caller
// looks at the descriptors, reads the environment and sends the datagrams.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync_events.h"

namespace ntpserve {

// What a server started without --upstream says at once: until a source
// syncs it, its replies say "not synchronised" and real clients refuse them.
inline constexpr const char* kNoUpstream =
    "not synchronised: clients refuse this server until --upstream gives it a source";

// One socket descriptor of this process, as the kernel describes it.
struct SocketFacts {
  int domain = 0;    // SO_DOMAIN: AF_INET, AF_INET6, AF_NETLINK, ...
  int type = 0;      // SO_TYPE
  int protocol = 0;  // SO_PROTOCOL
  int port = -1;     // the local port of an AF_INET or AF_INET6 socket
};

// What the process's sockets show once the server runs on `port`: whether
// a UDP socket is bound to it on IPv6 too (IPv4 it always serves once
// started), and the neighbour gate's netlink route socket.
struct Serving {
  bool ipv6 = false;
  bool neighbour_gate = false;
};
Serving serving_from(const std::vector<SocketFacts>& sockets, int port);

// Why the gate is off, for the start line: `error` is what socket() of a
// netlink route socket gives in this process now (0: it works, so the
// library holds none for another reason), `error_text` its name and number.
std::string gate_off_reason(int error, std::string_view error_text);

// The start line's second line when the gate is off for `reason`.
std::string gate_off_line(std::string_view reason);

// The address NOTIFY_SOCKET names: a path ("/run/systemd/notify") or, with a
// leading "@", a name in the abstract namespace. Nothing for an unset,
// relative or too long value.
struct NotifyAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};
std::optional<NotifyAddress> notify_address(const char* value);

// The STATUS= text, one line, as the syncs go: kept by the sync thread.
class ServiceStatus {
 public:
  ServiceStatus(std::string host, int port) : host_(std::move(host)), port_(port) {}
  // Before the first attempt, or for good without an upstream (empty host).
  std::string started() const;
  // After `event`; a sync_failed event while still synchronised keeps the
  // synchronised state in front.
  std::string after(const Event& event);

 private:
  std::string synchronised(const SyncState& state) const;
  std::string host_;
  int port_ = 0;
  std::string last_failure_;
};

// STATUS=TEXT with every line break of TEXT made a space: the protocol
// reads one assignment per line.
std::string status_assignment(std::string_view text);

}  // namespace ntpserve
