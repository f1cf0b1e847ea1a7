// Any request bytes against any sync state: only a 48-byte client request is
// answered, and the answer is always a well-formed server reply to it.
//
// Input: a 46-byte state header (missing bytes read as 0), then the request.
//   [0]      bit 0: synchronised
//   [1]      upstream stratum: 1 + (byte % 15), what a good sync stores
//   [2..5]   upstream reference ID
//   [6..13]  offset in seconds, the raw bits of a double (NaN and infinity too)
//   [14..21] clock reading, NTP-era seconds   [22..25] its fraction
//   [26..33] start time, NTP-era seconds      [34..37] its fraction
//   [38..45] time of the last good sync, NTP-era seconds
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "server.h"
#include "timestamp.h"

namespace {

using namespace ntpserver;

constexpr std::size_t kHeader = 46;

std::uint64_t load_u64(const std::uint8_t* p) {
  return (std::uint64_t{load_be32(p)} << 32) | load_be32(p + 4);
}

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint8_t h[kHeader] = {};
  std::memcpy(h, data, size < kHeader ? size : kHeader);
  const std::size_t length = size > kHeader ? size - kHeader : 0;
  // The request in a heap block of its exact length, so that any read past
  // it is caught.
  auto request = std::make_unique<std::uint8_t[]>(length == 0 ? 1 : length);
  if (length != 0) std::memcpy(request.get(), data + kHeader, length);

  SyncSnapshot sync;
  sync.synced = (h[0] & 1) != 0;
  sync.up_stratum = 1 + h[1] % 15;
  std::memcpy(sync.up_refid, h + 2, 4);
  const std::uint64_t offset_bits = load_u64(h + 6);
  std::memcpy(&sync.offset_sec, &offset_bits, sizeof sync.offset_sec);
  const NtpTime now{load_u64(h + 14), load_be32(h + 22)};
  const NtpTime started{load_u64(h + 26), load_be32(h + 34)};
  sync.last_sync_sec = load_u64(h + 38);

  const bool answerable = request_is_answerable(request.get(), length);
  require(answerable == (length == 48 && (data[kHeader] & 7) == 3));
  if (!answerable) return 0;

  auto reply = std::make_unique<std::uint8_t[]>(kPacketSize);
  build_reply(request.get(), now, sync, started, reply.get());
  const std::uint8_t* r = reply.get();

  require(std::memcmp(r + kOffOrigin, request.get() + kOffTransmit, 8) == 0);
  require((r[0] & 7) == 4);         // server
  require(((r[0] >> 3) & 7) == 4);  // version 4
  require(r[kOffPoll] == 6);
  require(r[kOffPrecision] == static_cast<std::uint8_t>(-20));
  require(std::memcmp(r + kOffReceive, r + kOffTransmit, 8) == 0);
  if (!sync.synced) {
    require(r[0] >> 6 == 3);
    require(r[kOffStratum] == 16);
    // The plain clock reading, and the start as reference time.
    require(load_be32(r + kOffTransmit) == static_cast<std::uint32_t>(now.sec));
    require(load_be32(r + kOffTransmit + 4) == static_cast<std::uint32_t>(now.frac));
    require(load_be32(r + kOffRefTime) == static_cast<std::uint32_t>(started.sec));
    return 0;
  }
  require(r[0] >> 6 == 0);
  require(r[kOffStratum] >= 2 && r[kOffStratum] <= 15);
  require(r[kOffStratum] == (sync.up_stratum + 1 > 15 ? 15 : sync.up_stratum + 1));
  require(std::memcmp(r + kOffRefId, sync.up_refid, 4) == 0);
  if (sync.offset_sec == 0.0) {
    require(load_be32(r + kOffTransmit) == static_cast<std::uint32_t>(now.sec));
    require(load_be32(r + kOffTransmit + 4) == static_cast<std::uint32_t>(now.frac));
  } else if (std::fabs(sync.offset_sec) <= 1000.0 && now.sec >= 1000 + 1 &&
             now.sec < (std::uint64_t{1} << 40)) {
    // The served time is the reading moved by the offset: compare whole
    // seconds on the 32-bit wire, allowing one second for the rounding.
    const long double served = static_cast<long double>(now.sec) +
                               static_cast<long double>(now.frac) / 4294967296.0L +
                               static_cast<long double>(sync.offset_sec);
    const auto expect = static_cast<std::uint32_t>(static_cast<std::uint64_t>(served));
    const std::uint32_t diff = load_be32(r + kOffTransmit) - expect;
    require(diff == 0 || diff == 1 || diff == 0xFFFFFFFFu);
  }
  return 0;
}
