// SPDX-License-Identifier: MIT
// ntpserve's own exchange with an NTP server, apart from the library's: a
// request on a connected UDP socket of its own to each address of the name
// in the resolver's order, the next when one refuses it, to see what the
// library's messages cannot tell: which addresses refused the request (an
// ICMP error), which stayed silent, and what a reply held. It never changes
// what the server serves.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "address_results.h"
#include "packet.h"
#include "timestamp.h"

namespace ntpserve {

// This program's own reading of the real-time clock; the library's
// readings go through its own clock module.
ntpserver::NtpTime clock_now();

struct Probe {
  enum class Outcome {
    answered,  // `reply` came from the last address tried: sent at t1, read at t4
    refused,   // every address refused it
    silent,    // the last address tried stayed silent
    failed,    // the name did not resolve, a socket call failed, a reply was too short
  };
  Outcome outcome = Outcome::failed;
  bool resolved = false;
  std::vector<AddressResult> tried;  // in the order asked
  ntpserver::Packet reply{};
  ntpserver::NtpTime t1{}, t4{};
};

// Which datagram is the answer: the first that comes, as ntp_query takes
// it, or only one whose origin is the request's transmit time (others are
// read past).
enum class Accept { first_datagram, own_reply };

// One request to each address of HOST:PORT in turn until one answers; an
// address that stays silent ends it. `wait` is for all of them together.
Probe probe(const std::string& host, int port, std::chrono::milliseconds wait,
            Accept accept = Accept::own_reply);

}  // namespace ntpserve
