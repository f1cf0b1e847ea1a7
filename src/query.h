// One SNTP client exchange with any NTP server.
#pragma once

#include <cstdint>

#include "timestamp.h"

namespace ntpserver {

// Fills the first 48 bytes of `packet` with a client request (byte 0 = 0x23,
// only the transmit timestamp set).
void build_request(std::uint8_t* packet, NtpTime now);

// ntp_query, also handing back the transmit timestamp the request carried
// (8 bytes into `sent_transmit` when it is not null). Returns 48 or -1.
int query_exchange(const char* host, int port, std::uint8_t* packet, int packet_len,
                   std::uint8_t* sent_transmit);

}  // namespace ntpserver
