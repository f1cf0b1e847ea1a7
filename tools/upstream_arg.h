// SPDX-License-Identifier: MIT
// The value of --upstream: HOST, HOST:PORT, [V6] or [V6]:PORT. Pure.
#pragma once

#include <string>

namespace ntpserve {

struct UpstreamArg {
  enum class Status {
    ok,
    empty,      // "": under systemd, the unit's UPSTREAM was never set
    malformed,  // an unclosed bracket, a bad port, no host
    ambiguous,  // a bare IPv6 address followed by :DIGITS, e.g. ::1:123
  };
  Status status = Status::malformed;
  std::string host;
  int port = 0;  // 0: none given (123)
};

// A bare address with several colons is an IPv6 address without a port,
// unless its last group is all digits and the part before that colon is an
// IPv6 address of its own: "::1:123" is the address ::1:123 (::0.1.1.35) or
// ::1 with port 123, and guessing the wrong one sends to the wrong host, off
// the machine even. Those are refused; the brackets say which was meant.
UpstreamArg parse_upstream(const std::string& spec);

// What to write instead of an ambiguous `spec`:
// "[::1]:123 for port 123, [::1:123] for that address".
std::string bracketed_forms(const std::string& spec);

}  // namespace ntpserve
