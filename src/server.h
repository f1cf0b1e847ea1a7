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

// The precision the replies claim: 2^-20 s, about 1 us.
inline constexpr int kPrecision = -20;
// The dispersion that a sync gains per second of age: 15 ppm, the frequency
// error NTP allows a clock.
inline constexpr std::uint64_t kPhiPpm = 15;
// Root delay and root dispersion never claim more than 16 s.
inline constexpr std::uint32_t kMaxRootShort = 16u << 16;

// Root delay and root dispersion of a synchronised reply, in NTP short
// format (16.16 seconds), rounded up and capped at 16 s: the upstream's own
// plus what our measurement adds, the dispersion growing with the age of the
// sync at `at`.
std::uint32_t root_delay_short(const SyncSnapshot& sync);
std::uint32_t root_dispersion_short(const SyncSnapshot& sync, NtpTime at);

// Fills the 48-byte reply to `request` (48 bytes). `received` is the
// request's arrival and `transmit` the moment the reply leaves, both on the
// local clock; a synchronised reply shifts both by the measured offset.
void build_reply(const std::uint8_t* request, NtpTime received, NtpTime transmit,
                 const SyncSnapshot& sync, NtpTime started, std::uint8_t* reply);

void server_loop();
void* server_thread(void*);

}  // namespace ntpserver
