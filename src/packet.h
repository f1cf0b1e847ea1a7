// SPDX-License-Identifier: MIT
// The 48-byte NTP header: its layout, and every rule that builds or judges
// one. Functions of bytes and values only: no socket, clock, thread or
// global inside, so the server, the query, the sync, the tests and the
// fuzzers all call the same code. The length is in the types.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "clock_limits.h"
#include "sync_state.h"
#include "timestamp.h"

namespace ntpserver {

// Header layout (offsets in bytes).
inline constexpr std::size_t kPacketSize = 48;
inline constexpr std::size_t kOffLiVnMode = 0;
inline constexpr std::size_t kOffStratum = 1;
inline constexpr std::size_t kOffPoll = 2;
inline constexpr std::size_t kOffPrecision = 3;
inline constexpr std::size_t kOffRootDelay = 4;
inline constexpr std::size_t kOffRootDispersion = 8;
inline constexpr std::size_t kOffRefId = 12;
inline constexpr std::size_t kOffRefTime = 16;
inline constexpr std::size_t kOffOrigin = 24;
inline constexpr std::size_t kOffReceive = 32;
inline constexpr std::size_t kOffTransmit = 40;

// First bytes the library writes.
inline constexpr std::uint8_t kByteClientRequest = 0x23;  // LI 0, VN 4, mode 3
inline constexpr std::uint8_t kByteServerSynced = 0x24;   // LI 0, VN 4, mode 4
inline constexpr std::uint8_t kByteServerUnsynced = 0xE4; // LI 3, VN 4, mode 4

inline constexpr std::uint8_t kModeClient = 3;
inline constexpr std::uint8_t kModeServer = 4;
inline constexpr std::uint8_t kModeBroadcast = 5;
inline constexpr std::uint8_t kLeapAlarm = 3;

using Packet = std::array<std::uint8_t, kPacketSize>;
using PacketBytes = std::span<const std::uint8_t, kPacketSize>;

constexpr std::uint8_t packet_mode(std::uint8_t first) { return first & 7u; }
constexpr std::uint8_t packet_leap(std::uint8_t first) { return first >> 6; }

// ---- The server's side ----

// Only a client request (mode 3) of which exactly 48 bytes were read is
// answered: the receive cuts a longer datagram to its first 48, and a reply
// is never longer than its request.
constexpr bool request_is_answerable(std::span<const std::uint8_t> read) {
  return read.size() == kPacketSize && packet_mode(read[kOffLiVnMode]) == kModeClient;
}

// Root delay and root dispersion never claim more than 16 s.
inline constexpr std::uint32_t kMaxRootShort = 16u << 16;

// Root delay and root dispersion of a synchronised reply, in NTP short
// format (16.16 seconds), rounded up and capped at 16 s: the upstream's own
// plus what the syncs add (the round trip of the path, and what the model
// leaves unknown at its anchor), the dispersion growing with the age of the
// anchor on the raw clock (`age_ns`, at the moment the reply leaves): the
// frequency error every clock is allowed, and what the served rate may be
// off.
std::uint32_t root_delay_short(const SyncSnapshot& sync);
std::uint32_t root_dispersion_short(const SyncSnapshot& sync, std::int64_t age_ns);

// The leap indicator a synchronised reply carries when it serves `served`:
// the upstream's warning until the end of the month of the sync that
// brought it, 0 from then on.
int served_leap(const SyncSnapshot& sync, NtpTime served);

// Fills `reply` with the reply to `request`. `received` is the kernel's
// stamp of the request's arrival on the host's real-time clock; `at` holds
// the clocks read right before the reply leaves. Unsynchronised, the reply
// carries the host's clock itself. Synchronised, it serves the picture's
// time at the raw reading, and the receive time as long before that as the
// real-time clock says the request came, each on the served clock, the
// wait counted short rather than long (never a request that seems to have
// come before it was sent). No
// receive time is later than the transmit time, and no reference time
// either; `started` is the reference time while never synchronised.
// Written in place rather than returned: the transmit time is already
// read, and a copy of the packet on its way to the send would only delay
// it.
void build_reply(PacketBytes request, NtpTime received, const ReplyClocks& at,
                 const SyncSnapshot& sync, NtpTime started,
                 std::span<std::uint8_t, kPacketSize> reply);

// ---- The client's side ----

// A client request: byte 0 = 0x23, only the transmit timestamp set.
Packet build_request(NtpTime transmit);

// True when `reply` (the bytes read) is a whole header whose origin is the
// transmit timestamp of `request`, byte for byte: an answer to that very
// request, not a stale or forged datagram.
bool answers_request(std::span<const std::uint8_t> reply, PacketBytes request);

// Why a reply was taken or refused, in the order the rules are applied.
enum class Verdict {
  accepted,
  unsynchronised,    // leap indicator 3: the upstream has no time to give
  kiss_code,         // stratum 0: a kiss-o'-death, its code in the reference ID
  bad_stratum,       // stratum 16 or more
  wrong_mode,        // neither server (4) nor broadcast (5)
  wrong_origin,      // not an answer to our request
  offset_too_large,  // more than 1000 s either way
};

// What one measurement found, from the reply and the local times of its own
// packets. Offset and delay in units of 2^-32 s; the fields after the
// verdict are set only when it is `accepted`.
struct Measurement {
  Verdict verdict = Verdict::wrong_origin;
  bool accepted() const { return verdict == Verdict::accepted; }
  std::int64_t offset_frac = 0;
  std::int64_t delay_frac = 0;  // never negative
  int stratum = 0;
  std::uint8_t refid[4] = {0, 0, 0, 0};
  int leap = 0;                  // 0, 1 or 2
  std::uint32_t root_delay = 0;  // the upstream's, NTP short format
  std::uint32_t root_disp = 0;
  int precision = 0;
  NtpTime t2{}, t3{};  // the upstream's receive and transmit times, in T1's era
};

// Judges an upstream reply to a request sent at t1, the transmit timestamp
// it carried, and received at t4. Rejects LI 3, strata outside 1..15, modes
// other than 4 and 5, an origin other than t1 on the wire, and offsets
// beyond 1000 s either way, and says which rule refused it. `round_trip`
// is T4 - T1 as a clock that steps and slews never move measured it (units
// of 2^-32 s), which the delay is taken from; without it, from t4 - t1.
Measurement judge_reply(PacketBytes reply, NtpTime t1, NtpTime t4, std::int64_t round_trip);
Measurement judge_reply(PacketBytes reply, NtpTime t1, NtpTime t4);

// ---- Fields as people read them ----

// The reference ID as text, by what the header's stratum says it holds:
// stratum 0 a kiss code, 1 a reference-clock code, 16 (not synchronised) and
// the reserved values above it a state code such as ZELM. Those are written
// as their characters (at most four, ending at the first 0 byte) when every
// byte is printable ASCII or 0. Otherwise, and always at strata 2 to 15,
// the four bytes are written dotted, first byte first ("192.0.2.1"), the
// IPv4-address form that servers put there.
void header_refid_text(char out[16], int stratum, const std::uint8_t refid[4]);

// The NTP short format (16.16 unsigned seconds) of root delay and root
// dispersion.
constexpr double short_format_seconds(std::uint32_t value) {
  return static_cast<double>(value) / 65536.0;
}
constexpr double short_format_seconds(const std::uint8_t* p) {
  return short_format_seconds(load_be32(p));
}

}  // namespace ntpserver
