// SPDX-License-Identifier: MIT
// What each address of a name did with ntpserve's request, and how that
// reads. Pure: the exchange itself is probe.h's.
#pragma once

#include <string>
#include <vector>

namespace ntpserve {

struct AddressResult {
  enum class Kind {
    answered,     // a reply came
    refused,      // the address refused the request (an ICMP error)
    silent,       // nothing came within the wait
    short_reply,  // a datagram too short for an NTP reply
    failed,       // the socket could not be set up or send
  };
  std::string address;  // numeric, as the resolver gave it
  Kind kind = Kind::failed;
  int length = 0;      // short_reply: the datagram's length
  std::string failure;  // failed: the call and its error
};

// One address's result in words, "refused", "no reply within 5s", ...;
// `wait_sec` is how long a silent address was waited for.
std::string result_text(const AddressResult& r, double wait_sec);

// Every result as "ADDR:PORT: TEXT", joined by "; ", in the order asked.
std::string results_text(const std::vector<AddressResult>& results, int port, double wait_sec);

// The result's name in the JSON output: "answered", "refused", "no reply",
// "short reply" or "failed".
const char* result_key(AddressResult::Kind kind);

}  // namespace ntpserve
