// SPDX-License-Identifier: MIT
// How ntpserve reads --upstream: an IPv6 address that could end in a port is
// refused, not guessed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "upstream_arg.h"

namespace ntpserve {
namespace {

using Status = UpstreamArg::Status;

TEST(UpstreamArg, HostsPortsAndTheAmbiguousIpv6Forms) {
  struct Case {
    std::string spec;
    Status status;
    std::string host;
    int port;
    bool port_given = false;
  };
  const std::vector<Case> cases = {
      {"ntp.example.net", Status::ok, "ntp.example.net", 0},
      {"ntp.example.net:4123", Status::ok, "ntp.example.net", 4123, true},
      {"127.0.0.1:123", Status::ok, "127.0.0.1", 123, true},
      // 0 means 123, as the library's port 0 does; given, all the same.
      {"127.0.0.1:0", Status::ok, "127.0.0.1", 0, true},
      {"h:00123", Status::ok, "h", 123, true},
      {"[::1]", Status::ok, "::1", 0},
      {"[::1]:123", Status::ok, "::1", 123, true},
      {"[::1]:0", Status::ok, "::1", 0, true},
      {"[::1:123]", Status::ok, "::1:123", 0},
      // Bare IPv6 addresses that cannot end in a port: what precedes the
      // last colon is no address.
      {"::1", Status::ok, "::1", 0},
      {"::", Status::ok, "::", 0},
      {"2001:db8::123", Status::ok, "2001:db8::123", 0},
      {"2001:db8:0:0:0:0:0:123", Status::ok, "2001:db8:0:0:0:0:0:123", 0},
      {"fe80::1%eth0", Status::ok, "fe80::1%eth0", 0},
      {"2001:db8::abcd", Status::ok, "2001:db8::abcd", 0},
      // An address followed by :DIGITS.
      {"::1:123", Status::ambiguous, "", 0},
      {"2001:db8::1:4123", Status::ambiguous, "", 0},
      {"::ffff:192.0.2.1:123", Status::ambiguous, "", 0},
      {"1:2:3:4:5:6::7:99999", Status::ambiguous, "", 0},
      {"", Status::empty, "", 0},
      {"[::1", Status::malformed, "", 0},
      {"[::1]x", Status::malformed, "", 0},
      {"[]:123", Status::malformed, "", 0},
      {":123", Status::malformed, "", 0},
      {"[::1]:", Status::bad_port, "", 0},
      {"h:", Status::bad_port, "", 0},
      {"h:65536", Status::bad_port, "", 0},
      {"h:99999999999999999999", Status::bad_port, "", 0},
      {"h:+12", Status::bad_port, "", 0},
      {"h:-1", Status::bad_port, "", 0},
      {"h: 12", Status::bad_port, "", 0},
      {"[::1]:12x", Status::bad_port, "", 0},
  };
  for (const Case& c : cases) {
    const UpstreamArg got = parse_upstream(c.spec);
    EXPECT_EQ(got.status, c.status) << c.spec;
    if (c.status == Status::ok) {
      EXPECT_EQ(got.host, c.host) << c.spec;
      EXPECT_EQ(got.port, c.port) << c.spec;
      EXPECT_EQ(got.port_given, c.port_given) << c.spec;
    }
  }
}

TEST(UpstreamArg, TheBracketedFormsOfAnAmbiguousOne) {
  EXPECT_EQ(bracketed_forms("::1:123"), "[::1]:123 for port 123, [::1:123] for that address");
  EXPECT_EQ(bracketed_forms("2001:db8::1:4123"),
            "[2001:db8::1]:4123 for port 4123, [2001:db8::1:4123] for that address");
}

}  // namespace
}  // namespace ntpserve
