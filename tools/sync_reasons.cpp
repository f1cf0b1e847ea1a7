#include "sync_reasons.h"

#include <cmath>
#include <cstdio>

namespace ntpserve {

namespace {

// ntp_sync_now's one message of its own for a refused reply,
// "sync with HOST:PORT failed - unreachable, or it is not a usable NTP
// server"; the host in it may hold any text, so both ends are matched.
constexpr std::string_view kRejectedHead = "sync with ";
constexpr std::string_view kRejectedTail =
    " failed - unreachable, or it is not a usable NTP server";
// The query's time-out, "no reply from HOST:PORT within 5s (...)".
constexpr std::string_view kNoReplyHead = "no reply from ";

bool starts_with(const std::string& text, std::string_view head) {
  return text.compare(0, head.size(), head) == 0;
}

bool ends_with(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

FailureKind failure_kind(const std::string& message) {
  if (starts_with(message, kRejectedHead) && ends_with(message, kRejectedTail)) {
    return FailureKind::rejected;
  }
  if (starts_with(message, kNoReplyHead)) return FailureKind::no_reply;
  return FailureKind::other;
}

std::string failure_reason(const std::string& message) {
  if (failure_kind(message) == FailureKind::rejected) return "the upstream's reply was not usable";
  return message.empty() ? "the sync failed without a message" : message;
}

std::string rejection_reason(ntpserver::Verdict verdict, const ntpserver::ReplyView& v) {
  char out[256];
  // A kiss-o'-death says stratum 0 and often leap 3 besides: its code is
  // what the operator needs (RATE: ask less often; DENY: not allowed). A
  // stratum 0 without a code is a server with no time yet (chronyd says so
  // with leap 3).
  const bool at_stratum_0 = v.stratum == 0 && (verdict == ntpserver::Verdict::unsynchronised ||
                                               verdict == ntpserver::Verdict::kiss_code);
  if (at_stratum_0 && v.refid[0] != '\0') {
    std::snprintf(out, sizeof out, "the upstream sent the kiss code %s (leap %d, stratum 0)",
                  v.refid, v.leap);
    return out;
  }
  switch (verdict) {
    case ntpserver::Verdict::accepted:
      // The library refused a reply; the one asked for now was good.
      return "the upstream's reply was not usable";
    case ntpserver::Verdict::kiss_code:
      std::snprintf(out, sizeof out, "the upstream sent stratum 0 without a kiss code (leap %d)",
                    v.leap);
      return out;
    case ntpserver::Verdict::unsynchronised:
      std::snprintf(out, sizeof out, "the upstream is not synchronised (leap %d, stratum %d)",
                    v.leap, v.stratum);
      return out;
    case ntpserver::Verdict::bad_stratum:
      std::snprintf(out, sizeof out, "the upstream serves stratum %d, outside 1 to 15",
                    v.stratum);
      return out;
    case ntpserver::Verdict::wrong_mode:
      std::snprintf(out, sizeof out,
                    "the upstream's reply has mode %d, not server (4) or broadcast (5)", v.mode);
      return out;
    case ntpserver::Verdict::wrong_origin:
      return "the upstream's reply does not answer the request (its origin is not the "
             "request's transmit time)";
    case ntpserver::Verdict::offset_too_large:
      std::snprintf(out, sizeof out,
                    "the upstream's clock is %+.0f s from this host's, beyond the 1000 s a sync "
                    "accepts",
                    v.offset_sec);
      return out;
  }
  return "the upstream's reply was not usable";
}

std::string refused_reason(const std::string& where) {
  return "nothing listens on " + where + " (the port refused the request)";
}

}  // namespace ntpserve
