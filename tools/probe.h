// ntpserve's own exchange with an NTP server, apart from the library's: one
// request on a connected UDP socket of its own, to see what the library's
// messages cannot tell, whether the port refused the request (ICMP port
// unreachable) and what a rejected reply held. It never changes what the
// server serves.
#pragma once

#include <chrono>
#include <string>

#include "packet.h"
#include "timestamp.h"

namespace ntpserve {

// This program's own reading of the real-time clock; the library's
// readings go through its own clock module.
ntpserver::NtpTime clock_now();

struct Probe {
  enum class Outcome {
    answered,  // `reply` answers the request: sent at t1, read at t4
    refused,   // the port refused it
    silent,    // nothing answered within the wait
    failed,    // the name did not resolve, or a socket call failed
  };
  Outcome outcome = Outcome::failed;
  ntpserver::Packet reply{};
  ntpserver::NtpTime t1{}, t4{};
};

// One request to HOST:PORT (the first address the resolver gives, as the
// library takes), waiting at most `wait` for its answer or its refusal;
// datagrams that do not answer it are read past.
Probe probe(const std::string& host, int port, std::chrono::milliseconds wait);

}  // namespace ntpserve
