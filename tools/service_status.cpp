// SPDX-License-Identifier: MIT
#include "service_status.h"

#include <linux/netlink.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace ntpserve {

Serving serving_from(const std::vector<SocketFacts>& sockets, int port) {
  Serving s;
  for (const SocketFacts& f : sockets) {
    if (f.domain == AF_INET6 && f.type == SOCK_DGRAM && f.port == port) s.ipv6 = true;
    if (f.domain == AF_NETLINK && f.protocol == NETLINK_ROUTE) s.neighbour_gate = true;
  }
  return s;
}

std::string gate_off_reason(int error, std::string_view error_text) {
  if (error == 0) return "the library holds no netlink socket";
  std::string reason = "no netlink socket: socket(AF_NETLINK) fails with ";
  reason += error_text;
  if (error == EAFNOSUPPORT || error == EPERM || error == EACCES) {
    reason += " (a sandbox forbids it; under systemd, RestrictAddressFamilies= must allow "
              "AF_NETLINK)";
  }
  return reason;
}

std::string gate_off_line(std::string_view reason) {
  std::string line =
      "protection off: the neighbour gate, which holds back replies to neighbours that never "
      "resolve (a flood of requests forged from unused addresses of a link can then starve the "
      "real clients): ";
  line += reason;
  return line;
}

std::optional<NotifyAddress> notify_address(const char* value) {
  if (value == nullptr || (value[0] != '/' && value[0] != '@')) return std::nullopt;
  NotifyAddress a;
  a.address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(value);
  // A path keeps its terminating NUL inside sun_path; an abstract name is
  // its bytes after the leading NUL, with none after them.
  if (length == 1 || length >= sizeof a.address.sun_path) return std::nullopt;
  std::memcpy(a.address.sun_path, value, length);
  if (value[0] == '@') a.address.sun_path[0] = '\0';
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length +
                                    (value[0] == '/' ? 1 : 0));
  return a;
}

std::string ServiceStatus::started() const {
  if (host_.empty()) return kNoUpstream;
  return "not synchronised yet: measuring " + host_port(host_, port_);
}

std::string ServiceStatus::synchronised(const SyncState& state) const {
  char numbers[96];
  std::snprintf(numbers, sizeof numbers, ", serving stratum %d, offset %+.3f ms",
                state.served_stratum, state.offset_ms);
  return "synchronised to " + host_port(host_, port_) + numbers;
}

std::string ServiceStatus::after(const Event& e) {
  switch (e.kind) {
    case EventKind::sync_failed:
      last_failure_ = e.reason;
      if (e.state.synced != 0) return synchronised(e.state) + "; the last sync failed: " + e.reason;
      return "not synchronised: " + e.reason;
    case EventKind::synchronised:
      last_failure_.clear();
      return synchronised(e.state);
    case EventKind::withdrawn:
      return "not synchronised: the host clock was stepped (or slewed 128 ms) since the last "
             "sync; measuring " + host_port(host_, port_) + " again";
    case EventKind::unsynchronised:
      break;
  }
  std::string out = "not synchronised: the sync with " + host_port(host_, port_) + " was lost";
  if (!last_failure_.empty()) out += "; the last sync failed: " + last_failure_;
  return out;
}

std::string status_assignment(std::string_view text) {
  std::string out = "STATUS=";
  for (const char c : text) out += c == '\n' || c == '\r' ? ' ' : c;
  return out;
}

}  // namespace ntpserve
