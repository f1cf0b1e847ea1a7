// The SNTP server: the pure reply builder and the I/O loop around it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ntp.h"
#include "timestamp.h"

namespace ntpserver {

// Stratum put in replies and reports: upstream + 1 (at most 15) while
// synchronised, otherwise 16.
constexpr int served_stratum(bool synced, int up_stratum) {
  if (!synced) return 16;
  return up_stratum + 1 > 15 ? 15 : up_stratum + 1;
}

// Only a client request (mode 3) of which exactly 48 bytes were read is
// answered; the receive already cuts a longer datagram to its first 48.
constexpr bool request_is_answerable(const std::uint8_t* request, std::size_t length) {
  return length == kPacketSize && packet_mode(request[kOffLiVnMode]) == kModeClient;
}

// Fills the 48-byte reply to `request` (48 bytes) from one clock reading.
void build_reply(const std::uint8_t* request, NtpTime now, const SyncSnapshot& sync,
                 NtpTime started, std::uint8_t* reply);

void server_loop();
void* server_thread(void*);

}  // namespace ntpserver
