// SPDX-License-Identifier: MIT
// One SNTP client exchange with the addresses of a name, raced: the reply,
// its times and what each address did, as a value. It writes no state of
// the library, so ntpserve runs the same exchange.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "packet.h"
#include "sync_state.h"
#include "timestamp.h"

namespace ntpserver {

// The ports a server can be asked on, and served on.
constexpr bool port_in_range(int port) { return port >= 1 && port <= 65535; }

// How long an exchange waits for its answer, from its first send.
inline constexpr std::int64_t kReplyWaitMs = 5000;

// Which datagram answers: any of 48 bytes or more from an address asked
// (ntp_query, which judges nothing; a shorter one is that address's last
// word), or only one whose origin is the transmit time of the request sent
// to that address, all others read past, forged or stale as they may be.
enum class Await { any_reply, own_reply };

// The local times of the request answered: the transmit timestamp it
// carried, read just before its send, and the reply's arrival as the kernel
// stamped it (else a reading as the receive returned); with them the
// clocks as read at the send (`sent` is that reading's real time) and as
// the receive returned.
struct ExchangeTimes {
  NtpTime sent{};
  NtpTime received{};
  ClockReading sent_clocks{};
  ClockReading received_clocks{};
};

enum class AddressOutcome {
  answered,     // its reply ended the exchange
  refused,      // an ICMP error came back (a sync still heard it until the end)
  silent,       // asked, and nothing that answers came until the end
  not_asked,    // the exchange ended before its turn
  short_reply,  // any_reply: a datagram too short for an NTP header
  failed,       // a socket call failed: `call` and `error`
};

struct AddressReport {
  char address[INET6_ADDRSTRLEN] = {};  // numeric, as the resolver gave it
  AddressOutcome outcome = AddressOutcome::not_asked;
  const char* call = "";  // failed: "socket()", "connect", "send" or "recv"
  int error = 0;          // failed: its errno
  int length = 0;         // short_reply: the datagram's length
};

enum class ExchangeEnd {
  answered,
  bad_host,    // none given
  bad_port,    // outside 1..65535
  unresolved,  // the name did not resolve
  no_reply,    // no answer, within the wait or from any address
  // Nothing was left to wait for, and the last address tried could not be
  // set up: the message names that call.
  unreached,
  stopped,  // the stop flag ended the wait first
};

struct ExchangeResult {
  ExchangeEnd end = ExchangeEnd::no_reply;
  Packet reply{};          // answered: its first 48 bytes
  ExchangeTimes times{};   // answered: those of the request it answers
  std::vector<AddressReport> addresses;  // in the resolver's order
  std::size_t which = 0;   // answered or unreached: the address in `addresses`
  std::optional<Packet> last_request;  // the request sent last, if any was
};

struct ExchangeOptions {
  Await await = Await::own_reply;
  std::int64_t wait_ms = kReplyWaitMs;
  const std::atomic<int>* stop = nullptr;  // when set, ends the wait
};

// Asks the first address of `host`; each time the latest one asked has had
// no answer for a short while, or refused the request, or could not be set
// up, the next, in the resolver's order, one request each; it listens on
// every request sent until the first answer or the end of the wait.
ExchangeResult query_exchange(const char* host, int port, const ExchangeOptions& options);

}  // namespace ntpserver
