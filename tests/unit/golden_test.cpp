// SPDX-License-Identifier: MIT
// Golden exchanges: requests and replies as real peers sent them (chronyd as
// a server, ntpdig as a client of chronyd and of this library), captured by
// interop/golden_capture.py into data/golden_exchanges.txt. Each reply is
// judged by judge_reply with its request's transmit time as T1 and its
// arrival as T4, and decoded by view_reply.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "packet.h"
#include "reply_view.h"
#include "timestamp.h"

namespace ntpserver {
namespace {

struct Exchange {
  Packet request{};
  Packet reply{};
  NtpTime arrival;
  NtpTime t1() const { return read_timestamp(request.data() + kOffTransmit); }
};

template <std::size_t N>
bool from_hex(const std::string& hex, std::array<std::uint8_t, N>& out) {
  if (hex.size() != 2 * N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    const std::string byte = hex.substr(2 * i, 2);
    if (byte.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
    out[i] = static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16));
  }
  return true;
}

std::map<std::string, Exchange> read_exchanges() {
  std::map<std::string, Exchange> all;
  std::ifstream in(NTPTEST_GOLDEN_EXCHANGES);
  EXPECT_TRUE(in) << "cannot read " << NTPTEST_GOLDEN_EXCHANGES;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name, request, reply, arrival, extra;
    fields >> name >> request >> reply >> arrival;
    Exchange e;
    std::array<std::uint8_t, 8> stamp{};
    const bool ok = from_hex(request, e.request) && from_hex(reply, e.reply) &&
                    from_hex(arrival, stamp) && !(fields >> extra);
    EXPECT_TRUE(ok) << "malformed line: " << line;
    e.arrival = read_timestamp(stamp.data());
    if (ok) all[name] = e;
  }
  return all;
}

std::string verdict_name(Verdict v) {
  switch (v) {
    case Verdict::accepted: return "accepted";
    case Verdict::unsynchronised: return "unsynchronised";
    case Verdict::kiss_code: return "kiss_code";
    case Verdict::bad_stratum: return "bad_stratum";
    case Verdict::wrong_mode: return "wrong_mode";
    case Verdict::wrong_origin: return "wrong_origin";
    case Verdict::offset_too_large: return "offset_too_large";
  }
  return "?";
}

// What each captured reply must be judged and decoded as.
struct Expected {
  Verdict verdict;
  int leap, version, mode, stratum, poll, precision;
  const char* refid;
};
const std::map<std::string, Expected> kExpected = {
    // chronyd serving its own clock: reference ID 127.127.1.1, whose 0x7F
    // bytes are no clock code, so it is written dotted even at stratum 1.
    {"chronyd-local-clock", {Verdict::accepted, 0, 4, 4, 1, 0, -25, "127.127.1.1"}},
    {"chronyd-refclock-gps", {Verdict::accepted, 0, 4, 4, 1, 0, -25, "GPS"}},
    // Fed by the first: the reference ID is its source's address.
    {"chronyd-stratum-2", {Verdict::accepted, 0, 4, 4, 2, 0, -25, "127.0.0.1"}},
    // Asked in symmetric-active mode (1), chronyd answers as a symmetric
    // passive peer (2): no server reply.
    {"chronyd-symmetric-passive", {Verdict::wrong_mode, 0, 4, 2, 1, 0, -25, "127.127.1.1"}},
    // Its one source silent: LI 3, stratum 0 and no reference ID.
    {"chronyd-unsynchronised", {Verdict::unsynchronised, 3, 4, 4, 0, 0, -25, ""}},
    {"ntpdig-to-chronyd", {Verdict::accepted, 0, 4, 4, 1, 0, -25, "127.127.1.1"}},
    // This library's own reply, synchronised to the first chronyd, as
    // ntpdig got (and accepted) it.
    {"ntpdig-to-library", {Verdict::accepted, 0, 4, 4, 2, 6, -20, "127.127.1.1"}},
};

TEST(Golden, EveryStoredExchangeIsExpected) {
  const auto all = read_exchanges();
  ASSERT_EQ(all.size(), kExpected.size());
  for (const auto& [name, e] : all) EXPECT_EQ(kExpected.count(name), 1u) << name;
}

TEST(Golden, JudgedAndDecoded) {
  for (const auto& [name, e] : read_exchanges()) {
    SCOPED_TRACE(name);
    const auto found = kExpected.find(name);
    if (found == kExpected.end()) continue;  // reported by the test above
    const Expected& want = found->second;
    const std::uint8_t* r = e.reply.data();

    const Measurement m = judge_reply(e.reply, e.t1(), e.arrival);
    EXPECT_EQ(verdict_name(m.verdict), verdict_name(want.verdict));

    const ReplyView v = view_reply(e.reply, e.t1(), e.arrival);
    EXPECT_EQ((std::array{v.leap, v.version, v.mode, v.stratum, v.poll, v.precision}),
              (std::array{want.leap, want.version, want.mode, want.stratum, want.poll,
                          want.precision}));
    EXPECT_STREQ(v.refid, want.refid);
    EXPECT_EQ(v.root_delay_sec, load_be32(r + kOffRootDelay) / 65536.0);
    EXPECT_EQ(v.root_dispersion_sec, load_be32(r + kOffRootDispersion) / 65536.0);
    // Every peer echoed the request's transmit time, so the view measures.
    EXPECT_TRUE(answers_request(e.reply, e.request));
    EXPECT_TRUE(v.origin.set);
    EXPECT_EQ(v.origin.time, e.t1());
    ASSERT_TRUE(v.measured);
    // One host clock for all: the true offset is 0, and the round trip on
    // loopback took well under 5 ms.
    EXPECT_LT(std::fabs(v.offset_sec), 0.001);
    EXPECT_GE(v.delay_sec, 0.0);
    EXPECT_LT(v.delay_sec, 0.005);
    EXPECT_GE(wire_seconds_between(v.receive.time, v.transmit.time), 0.0);
    // A synchronised server names the time of its last sync; an
    // unsynchronised chronyd leaves it zero.
    EXPECT_EQ(v.reference.set, want.leap != 3);

    if (!m.accepted()) continue;
    // The judge and the view measure alike, and the judge keeps what the
    // upstream said of itself.
    EXPECT_NEAR(fixed_to_sec(m.offset_frac), v.offset_sec, 1e-9);
    EXPECT_NEAR(fixed_to_sec(m.delay_frac), v.delay_sec, 1e-9);
    EXPECT_EQ(m.stratum, want.stratum);
    EXPECT_EQ(m.leap, want.leap);
    EXPECT_EQ(m.precision, want.precision);
    EXPECT_EQ(std::memcmp(m.refid, r + kOffRefId, 4), 0);
    EXPECT_EQ(m.root_delay, load_be32(r + kOffRootDelay));
    EXPECT_EQ(m.root_disp, load_be32(r + kOffRootDispersion));
  }
}

// The rules that no captured peer broke, on the real bytes of the replies it
// accepted: another request's origin, and an arrival that puts the
// upstream 1050 s behind.
TEST(Golden, AcceptedRepliesRefusedForAnotherOriginOrAnOffsetTooLarge) {
  int accepted = 0;
  for (const auto& [name, e] : read_exchanges()) {
    SCOPED_TRACE(name);
    if (!judge_reply(e.reply, e.t1(), e.arrival).accepted()) continue;
    ++accepted;
    const NtpTime other = ntp_shift(e.t1(), 1);
    EXPECT_EQ(verdict_name(judge_reply(e.reply, other, e.arrival).verdict), "wrong_origin");
    EXPECT_FALSE(view_reply(e.reply, other, e.arrival).measured);  // origin before `sent_after`
    const NtpTime late = ntp_shift(e.arrival, 2100 * kFixedOneSecond);
    EXPECT_EQ(verdict_name(judge_reply(e.reply, e.t1(), late).verdict), "offset_too_large");
    EXPECT_NEAR(view_reply(e.reply, e.t1(), late).offset_sec, -1050.0, 0.01);
  }
  EXPECT_EQ(accepted, 5);
}

// The requests as they were sent: the library's own form (byte 0x23 and the
// transmit time, nothing else) to chronyd, and ntpdig's, which the server
// answers with its transmit time as the origin.
TEST(Golden, TheCapturedRequests) {
  for (const auto& [name, e] : read_exchanges()) {
    SCOPED_TRACE(name);
    // The server answers client requests (mode 3) only, not the symmetric one.
    EXPECT_EQ(request_is_answerable(e.request), packet_mode(e.request[0]) == kModeClient);
    if (name.rfind("chronyd-", 0) == 0 && e.request[0] == kByteClientRequest) {
      EXPECT_EQ(e.request, build_request(e.t1()));
    }
    if (name.rfind("ntpdig-", 0) != 0) continue;
    EXPECT_EQ(e.request[0], 0xE3);  // LI 3, VN 4, mode 3
    Packet served{};
    SyncSnapshot synced;
    synced.synced = true;
    synced.up_stratum = 1;
    synced.last_sync = e.arrival;
    synced.anchor = e.arrival;
    synced.anchor_raw_ns = 1'000'000'000;
    build_reply(e.request, e.arrival, ReplyClocks{e.arrival, synced.anchor_raw_ns, 0.0}, synced,
                NtpTime{}, served);
    EXPECT_TRUE(answers_request(served, e.request));
    const ReplyView v = view_reply(served, e.t1(), e.arrival);
    EXPECT_EQ((std::array{v.leap, v.version, v.mode, v.stratum}), (std::array{0, 4, 4, 2}));
    EXPECT_TRUE(v.measured);
  }
}

}  // namespace
}  // namespace ntpserver
