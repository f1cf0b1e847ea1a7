// SPDX-License-Identifier: MIT
#include "upstream_arg.h"

#include <arpa/inet.h>

#include <algorithm>

namespace ntpserve {

std::optional<long long> digits_value(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr long long kHuge = 1'000'000'000'000LL;  // more than any option takes
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min(kHuge, value * 10 + (c - '0'));
  }
  return value;
}

namespace {

bool parse_port(const std::string& text, int* port) {
  const std::optional<long long> value = digits_value(text);
  if (!value || *value > 65535) return false;
  *port = static_cast<int>(*value);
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
      arg.port_given = true;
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
      arg.port_given = true;
    } else {
      arg.host = spec;
    }
  }
  if (arg.host.empty()) return arg;
  if (arg.port_given && !parse_port(port_text, &arg.port)) {
    arg.status = UpstreamArg::Status::bad_port;
    return arg;
  }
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
