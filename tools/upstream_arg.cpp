// SPDX-License-Identifier: MIT
#include "upstream_arg.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "query.h"  // port_in_range

namespace ntpserve {

namespace {

bool parse_port(const std::string& text, int* port) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  const unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  if (errno != 0 || v > INT_MAX || !ntpserver::port_in_range(static_cast<int>(v))) return false;
  *port = static_cast<int>(v);
  return true;
}

bool is_ipv6(const std::string& text) {
  in6_addr addr{};
  return inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

}  // namespace

UpstreamArg parse_upstream(const std::string& spec) {
  UpstreamArg arg;
  if (spec.empty()) {
    arg.status = UpstreamArg::Status::empty;
    return arg;
  }
  std::string port_text;
  if (spec[0] == '[') {
    const auto close = spec.find(']');
    if (close == std::string::npos) return arg;
    arg.host = spec.substr(1, close - 1);
    if (close + 1 < spec.size()) {
      if (spec[close + 1] != ':') return arg;
      port_text = spec.substr(close + 2);
      if (port_text.empty()) return arg;
    }
  } else {
    const auto colon = spec.find(':');
    const auto last = spec.rfind(':');
    if (colon != last) {
      const std::string group = spec.substr(last + 1);
      if (!group.empty() && group.find_first_not_of("0123456789") == std::string::npos &&
          is_ipv6(spec.substr(0, last))) {
        arg.status = UpstreamArg::Status::ambiguous;
        return arg;
      }
      arg.host = spec;
    } else if (colon != std::string::npos) {
      arg.host = spec.substr(0, colon);
      port_text = spec.substr(colon + 1);
      if (port_text.empty()) return arg;
    } else {
      arg.host = spec;
    }
  }
  if (arg.host.empty()) return arg;
  if (!port_text.empty() && !parse_port(port_text, &arg.port)) return arg;
  arg.status = UpstreamArg::Status::ok;
  return arg;
}

std::string bracketed_forms(const std::string& spec) {
  const auto last = spec.rfind(':');
  const std::string port = spec.substr(last + 1);
  // Appended piece by piece: GCC 12's -Wrestrict misreads "[" + a string.
  std::string forms(1, '[');
  forms.append(spec, 0, last).append("]:").append(port).append(" for port ").append(port);
  forms.append(", [").append(spec).append("] for that address");
  return forms;
}

}  // namespace ntpserve
