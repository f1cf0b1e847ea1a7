// SPDX-License-Identifier: MIT
// The value of --upstream, and the HOST of a query: HOST, HOST:PORT, [V6] or
// [V6]:PORT, where a PORT of 0 means 123 as the library's does. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ntpserve {

// `text` as a number when it is one in digits alone (no sign, no space);
// one too large for any option is 10^12.
std::optional<long long> digits_value(std::string_view text);

struct UpstreamArg {
  enum class Status {
    ok,
    empty,      // "": under systemd, the unit's UPSTREAM was never set
    malformed,  // an unclosed bracket, no host
    bad_port,   // a colon, then no port, or not 0 to 65535 in digits
    ambiguous,  // a bare IPv6 address followed by :DIGITS, e.g. ::1:123
  };
  Status status = Status::malformed;
  std::string host;
  int port = 0;  // 0: none given, or 0 given (both 123)
  bool port_given = false;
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
