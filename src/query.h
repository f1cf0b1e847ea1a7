// SPDX-License-Identifier: MIT
// One SNTP client exchange with any NTP server.
#pragma once

#include <atomic>
#include <cstdint>

#include "sync_state.h"
#include "timestamp.h"

namespace ntpserver {

// What an exchange waits for: the first datagram that comes (ntp_query,
// which judges nothing; an ICMP error such as port unreachable ends it, or
// passes it on to the name's next address), or a reply that answers one of
// its own requests, its origin equal to that request's transmit timestamp
// (a sync, which neither a stale or forged datagram nor an ICMP error,
// forged as easily, must end: it asks the next address too, and waits on
// for an answer from any of them until the deadline).
enum class Await { first_datagram, own_reply };

// The local times of the exchange's own packets: the transmit timestamp
// the request carried, read just before its send, and the arrival of the
// reply as the kernel stamped it (else a reading as the receive returned).
// With them the host's clocks as read at the send (`sent` is that reading's
// real time) and as the receive returned, which tell whether the real-time
// clock was stepped in between and how long the round trip took on a clock
// that steps never move.
struct ExchangeTimes {
  NtpTime sent{};
  NtpTime received{};
  ClockReading sent_clocks{};
  ClockReading received_clocks{};
};

// ntp_query's exchange with the addresses of `host`, in the resolver's
// order: the next is asked when one refuses the request (or cannot be
// reached at all), within one wait of 5 s. Returns 48 or -1 with the
// query's messages; on 48, `times` (when not null) holds the two times of
// the request answered. When `stop` is set (the sync thread's stop flag),
// the wait ends with no reply.
int query_exchange(const char* host, int port, std::uint8_t* packet, int packet_len,
                   Await await, ExchangeTimes* times, const std::atomic<int>* stop);

}  // namespace ntpserver
