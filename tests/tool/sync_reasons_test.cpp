// SPDX-License-Identifier: MIT
// The reasons ntpserve names for a failed sync: from the library's message,
// and from a reply judged by the library's own rule.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "messages.h"
#include "packet.h"
#include "reply_view.h"
#include "sync_reasons.h"
#include "timestamp.h"

namespace ntpserve {
namespace {

using ntpserver::NtpTime;
using ntpserver::Packet;

const NtpTime kT1 = ntpserver::ntp_from_unix(1735732800, 0);  // 2025-01-01 12:00 UTC
const NtpTime kT4 = ntpserver::ntp_shift(kT1, ntpserver::kFixedOneSecond / 1000);  // 1 ms on

struct Header {
  int leap = 0;
  int mode = 4;
  int stratum = 2;
  const char* refid = "\xc0\x00\x02\x01";
  double offset_sec = 0.0;
};

// A reply to the request sent at kT1, received at kT4, from a server whose
// clock is `offset_sec` ahead.
Packet reply(const Header& h) {
  Packet p{};
  p[ntpserver::kOffLiVnMode] = static_cast<std::uint8_t>(h.leap << 6 | 4 << 3 | h.mode);
  p[ntpserver::kOffStratum] = static_cast<std::uint8_t>(h.stratum);
  p[ntpserver::kOffPoll] = 6;
  std::memcpy(p.data() + ntpserver::kOffRefId, h.refid, 4);
  const NtpTime server = ntpserver::ntp_shift(
      kT1, static_cast<std::int64_t>(h.offset_sec * ntpserver::kFixedOneSecond));
  ntpserver::write_timestamp(p.data() + ntpserver::kOffOrigin, kT1);
  ntpserver::write_timestamp(p.data() + ntpserver::kOffReceive, server);
  ntpserver::write_timestamp(p.data() + ntpserver::kOffTransmit, server);
  return p;
}

std::string reason_for(const Packet& p) {
  const ntpserver::Measurement m = ntpserver::judge_reply(p, kT1, kT4);
  return rejection_reason(m.verdict, ntpserver::view_reply(p, kT1, kT4));
}

TEST(SyncReasons, EachRuleThatRefusesAReplyIsNamed) {
  struct Case {
    Header header;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {{.leap = 3, .stratum = 16, .refid = "ZELM"},
       "the upstream is not synchronised (leap 3, stratum 16)"},
      {{.leap = 3, .stratum = 3}, "the upstream is not synchronised (leap 3, stratum 3)"},
      // A kiss-o'-death by its code, with leap 3 as it often comes, or not.
      {{.leap = 3, .stratum = 0, .refid = "RATE"},
       "the upstream sent the kiss code RATE (leap 3, stratum 0)"},
      {{.stratum = 0, .refid = "DENY"}, "the upstream sent the kiss code DENY (leap 0, stratum 0)"},
      // Stratum 0 with no code: chronyd before it has a time of its own.
      {{.leap = 3, .stratum = 0, .refid = "\0\0\0\0"},
       "the upstream is not synchronised (leap 3, stratum 0)"},
      {{.stratum = 0, .refid = "\0\0\0\0"},
       "the upstream sent stratum 0 without a kiss code (leap 0)"},
      {{.stratum = 16, .refid = "ZELM"}, "the upstream serves stratum 16, outside 1 to 15"},
      {{.stratum = 255}, "the upstream serves stratum 255, outside 1 to 15"},
      {{.mode = 3}, "the upstream's reply has mode 3, not server (4) or broadcast (5)"},
      {{.mode = 2}, "the upstream's reply has mode 2, not server (4) or broadcast (5)"},
      {{.offset_sec = 1000.5},
       "the upstream's clock is +1000 s from this host's, beyond the 1000 s a sync accepts"},
      {{.offset_sec = -4321.0},
       "the upstream's clock is -4321 s from this host's, beyond the 1000 s a sync accepts"},
      // Accepted now, refused by the library a moment before.
      {{}, "the upstream's reply was not usable"},
  };
  for (const Case& c : cases) EXPECT_EQ(reason_for(reply(c.header)), c.reason);

  Packet other = reply({});
  other[ntpserver::kOffOrigin] ^= 1;  // answers another request
  EXPECT_EQ(reason_for(other),
            "the upstream's reply does not answer the request (its origin is not the request's "
            "transmit time)");
}

// The kind of a failure and the cause the metrics count it by (with no
// request of ntpserve's own, whose findings the next test has).
TEST(SyncReasons, TheKindOfFailureFromTheLibrarysMessage) {
  struct Case {
    std::string message;
    FailureKind kind;
    FailureCause cause;
  };
  const std::vector<Case> cases = {
      {"sync with 127.0.0.1:123 failed - unreachable, or it is not a usable NTP server",
       FailureKind::rejected, FailureCause::rejected},
      // Whatever the host name holds.
      {"sync with no reply from x:1 failed - unreachable, or it is not a usable NTP server",
       FailureKind::rejected, FailureCause::rejected},
      {"no reply from 127.0.0.1:9 within 5s (server unreachable, blocked by firewall, or not an "
       "NTP server)",
       FailureKind::no_reply, FailureCause::no_reply},
      {"cannot resolve host \"upstream.invalid\" - check the name and your DNS/network",
       FailureKind::other, FailureCause::unresolved},
      {"connect failed on port 123: EADDRNOTAVAIL (99) - the address is not available on this "
       "machine",
       FailureKind::other, FailureCause::other},
      {"the host clock was stepped during the sync - the measurement was not used",
       FailureKind::stepped, FailureCause::clock_stepped},
      {"upstream changed during the sync - the measurement was not used", FailureKind::other,
       FailureCause::other},
      {"sync with h:1 lost", FailureKind::other, FailureCause::other},
      {"", FailureKind::other, FailureCause::other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_kind(c.message), c.kind) << c.message;
    EXPECT_EQ(failure_cause(c.message, {}), c.cause) << c.message;
  }
  // The labels, each once.
  std::vector<std::string> labels;
  for (const FailureCause cause : kFailureCauses) labels.push_back(cause_label(cause));
  EXPECT_EQ(labels, (std::vector<std::string>{"unresolved", "refused", "no_reply", "rejected",
                                              "clock_stepped", "other"}));

  EXPECT_EQ(failure_reason(cases[0].message), "the upstream's reply was not usable");
  for (const Case& c : cases) {
    if (c.kind != FailureKind::rejected && !c.message.empty()) {
      EXPECT_EQ(failure_reason(c.message), c.message);
    }
  }
  EXPECT_EQ(failure_reason(""), "the sync failed without a message");

}

// A sync that got no reply, by what ntpserve's own request to each
// address found.
TEST(SyncReasons, ASyncWithNoReplyByWhatEachAddressDid) {
  using Kind = AddressOutcome;
  const std::string no_reply = "no reply from h:123 within 5s (server unreachable, blocked by "
                               "firewall, or not an NTP server)";
  const AddressReport v6_refused{"::1", Kind::refused};
  const AddressReport v4_refused{"127.0.0.1", Kind::refused};
  const AddressReport v4_silent{"127.0.0.1", Kind::silent};
  const AddressReport v6_failed{"::1", Kind::failed, "connect", ENETUNREACH};
  struct Case {
    std::vector<AddressReport> tried;
    std::string reason;
    FailureCause cause;
  };
  const std::vector<Case> cases = {
      {{v4_refused}, "nothing listens on h:123 (the port refused the request)",
       FailureCause::refused},
      {{v6_refused, v4_refused},
       "nothing listens on h:123 (each of its addresses refused the request: [::1]:123, "
       "127.0.0.1:123)",
       FailureCause::refused},
      {{v6_refused, v4_silent},
       no_reply + "; asked again, [::1]:123: refused; 127.0.0.1:123: no reply within 1.5s",
       FailureCause::no_reply},
      {{v6_failed, v4_refused},
       no_reply + "; asked again, [::1]:123: connect failed: ENETUNREACH (101) - Network is "
                  "unreachable; 127.0.0.1:123: refused",
       FailureCause::no_reply},
      {{v4_silent}, no_reply, FailureCause::no_reply},
      {{}, no_reply, FailureCause::no_reply},  // the name no longer resolved
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unanswered_reason(no_reply, "h", 123, c.tried, 1.5), c.reason);
    EXPECT_EQ(failure_cause(no_reply, c.tried), c.cause) << c.reason;
  }
}

// The texts as the library formats them, from the same formats, whatever
// the host name holds: even one that looks like another message.
TEST(SyncReasons, TheKindOfEachTextTheLibraryFormats) {
  namespace msg = ntpserver::msg;
  for (const char* host : {"127.0.0.1", "no reply from x", "h:1 failed - y", ""}) {
    SCOPED_TRACE(host);
    char text[ntpserver::kTextSize];
    std::snprintf(text, sizeof text, msg::kSyncRejected, host, 123);
    EXPECT_EQ(failure_kind(text), FailureKind::rejected) << text;
    std::snprintf(text, sizeof text, msg::kNoReply, host, 9);
    EXPECT_EQ(failure_kind(text), FailureKind::no_reply) << text;
    std::snprintf(text, sizeof text, msg::kCannotResolve, host);
    EXPECT_EQ(failure_kind(text), FailureKind::other) << text;
  }
  EXPECT_EQ(failure_kind(msg::kSteppedDuringSync), FailureKind::stepped);
  EXPECT_EQ(failure_kind(msg::kUpstreamChanged), FailureKind::other);
  EXPECT_EQ(failure_kind(msg::kNoUpstream), FailureKind::other);
}

TEST(SyncReasons, ATextFormattedByAFormat) {
  struct Case {
    const char* text;
    const char* format;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"to a:1 now", "to %.20s:%d now", true},
      {"to :: now", "to %s:%d now", true},  // the conversions may be empty
      {"to a now", "to %s:%d now", false},  // a piece missing
      {"to a:1 now!", "to %s:%d now", false},
      {"xto a:1 now", "to %s:%d now", false},
      {"to now", "to %s now", false},  // the head and the tail overlap
      {"100% sure", "100%% sure", true},
      {"plain", "plain", true},
      {"plain ", "plain", false},
  };
  for (const Case& c : cases) EXPECT_EQ(formatted_by(c.text, c.format), c.matches) << c.text;
}

}  // namespace
}  // namespace ntpserve
