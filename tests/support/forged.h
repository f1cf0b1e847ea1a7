// SPDX-License-Identifier: MIT
// Requests with a forged source address, for tests inside a private network
// namespace of their own (raw sockets need root): an IPv4 header, a UDP
// header and a 48-byte client request, written whole with IPPROTO_RAW.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace ntptest {

using ForgedRequest = std::array<std::uint8_t, 20 + 8 + 48>;

// A client request to `to`:port that claims to come from `from` (both in
// host order), from port 40000 + the low byte of `from`.
ForgedRequest forged_request(std::uint32_t from, std::uint32_t to, int port);

// Writes `p` to its destination through the raw socket `raw`.
bool send_forged(int raw, const ForgedRequest& p);

// Forged requests of either family, addresses given as text: raw sockets
// of both families, closed on destruction.
class Forger {
 public:
  Forger();
  ~Forger();
  Forger(const Forger&) = delete;
  Forger& operator=(const Forger&) = delete;
  bool ok() const { return raw4_ >= 0 && raw6_ >= 0; }
  // A client request to `to`:port that claims to come from `from`, from
  // port 40000 + the low byte of `from`; IPv6 with the UDP checksum it
  // requires.
  bool send(const std::string& from, const std::string& to, int port);

 private:
  int raw4_ = -1;
  int raw6_ = -1;
};

// Makes the link of the send-buffer tests: 10.77.0.1/24 on one end (ntpt0)
// of a veth pair whose other end (ntpt1) has no address, so that nothing
// answers the server's resolution of any other address there. With
// `slow_resolution`, a resolution takes 30 s instead of 3, longer than any
// test. False when it cannot be made.
bool make_unanswering_link(bool slow_resolution);

}  // namespace ntptest
