// SPDX-License-Identifier: MIT
#include "sync_reasons.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "messages.h"
#include "sync_events.h"  // host_port

namespace ntpserve {

namespace {

// The pieces of a printf format between its conversions: "to ", ":" and
// " now" for "to %.20s:%d now".
std::vector<std::string_view> literal_pieces(std::string_view format) {
  std::vector<std::string_view> pieces;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    pieces.push_back(format.substr(begin, i - begin));
    // Flags, width and precision, then the conversion's letter.
    ++i;
    while (i < format.size() && std::strchr("-+ #0123456789.hlzjt", format[i]) != nullptr) ++i;
    begin = i + 1;
  }
  pieces.push_back(format.substr(std::min(begin, format.size())));
  return pieces;
}

bool all_refused(const std::vector<AddressReport>& tried) {
  return !tried.empty() && std::all_of(tried.begin(), tried.end(), [](const AddressReport& r) {
    return r.outcome == AddressOutcome::refused;
  });
}

}  // namespace

bool formatted_by(std::string_view text, std::string_view format) {
  const std::vector<std::string_view> pieces = literal_pieces(format);
  if (pieces.size() == 1) return text == pieces.front();
  const std::string_view head = pieces.front();
  const std::string_view tail = pieces.back();
  if (text.size() < head.size() + tail.size() || !text.starts_with(head) ||
      !text.ends_with(tail)) {
    return false;
  }
  // The pieces in between, in order, in what the conversions left.
  std::string_view rest = text.substr(head.size(), text.size() - head.size() - tail.size());
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    const std::size_t at = rest.find(pieces[i]);
    if (at == std::string_view::npos) return false;
    rest.remove_prefix(at + pieces[i].size());
  }
  return true;
}

FailureKind failure_kind(const std::string& message) {
  if (formatted_by(message, ntpserver::msg::kSyncRejected)) return FailureKind::rejected;
  if (formatted_by(message, ntpserver::msg::kNoReply)) return FailureKind::no_reply;
  if (message == ntpserver::msg::kSteppedDuringSync) return FailureKind::stepped;
  return FailureKind::other;
}

const char* cause_label(FailureCause cause) {
  switch (cause) {
    case FailureCause::unresolved:
      return "unresolved";
    case FailureCause::refused:
      return "refused";
    case FailureCause::no_reply:
      return "no_reply";
    case FailureCause::rejected:
      return "rejected";
    case FailureCause::clock_stepped:
      return "clock_stepped";
    case FailureCause::other:
      break;
  }
  return "other";
}

FailureCause failure_cause(const std::string& message, const std::vector<AddressReport>& tried) {
  switch (failure_kind(message)) {
    case FailureKind::rejected:
      return FailureCause::rejected;
    case FailureKind::no_reply:
      return all_refused(tried) ? FailureCause::refused : FailureCause::no_reply;
    case FailureKind::stepped:
      return FailureCause::clock_stepped;
    case FailureKind::other:
      break;
  }
  if (formatted_by(message, ntpserver::msg::kCannotResolve)) return FailureCause::unresolved;
  return FailureCause::other;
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

std::string unanswered_reason(const std::string& message, const std::string& host, int port,
                              const std::vector<AddressReport>& tried, double wait_sec) {
  const std::string where = host_port(host, port);
  const bool refused = all_refused(tried);
  if (refused && tried.size() == 1) {
    return "nothing listens on " + where + " (the port refused the request)";
  }
  if (refused) {
    std::string each;
    for (const AddressReport& r : tried) {
      each += (each.empty() ? "" : ", ") + host_port(r.address, port);
    }
    return "nothing listens on " + where + " (each of its addresses refused the request: " +
           each + ")";
  }
  const std::string reason = failure_reason(message);
  if (tried.size() < 2) return reason;
  return reason + "; asked again, " + results_text(tried, port, wait_sec);
}

}  // namespace ntpserve
