// SPDX-License-Identifier: MIT
// Why a sync failed, in words an operator can act on. ntp_sync_now says
// "not usable" for every rejected reply and "no reply" for a refused port
// and a silent one alike; ntpserve then asks the upstream once itself
// (query.h) and names the reason from what it got, with the library's own
// judgement of a reply. Pure: the caller runs the exchanges.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "address_results.h"
#include "packet.h"
#include "reply_view.h"

namespace ntpserve {

// What the message of a failed ntp_sync_now says happened, told by the
// library's own texts (messages.h).
enum class FailureKind {
  rejected,  // a reply came and was refused: which rule, the message does not say
  no_reply,  // nothing answered within 5 s: a refused port or a silent one
  stepped,   // the host clock was stepped during the sync: measure again soon
  other,     // the message names its reason itself (resolve, socket, ...)
};

// True when `text` could have come from the printf `format`: its literal
// pieces in order, anything where a conversion stands.
bool formatted_by(std::string_view text, std::string_view format);

FailureKind failure_kind(const std::string& message);

// Why a sync failed, as the metrics count it: a few fixed causes, each
// with its label.
enum class FailureCause {
  unresolved,     // the name did not resolve
  refused,        // every address refused the request: nothing listens there
  no_reply,       // nothing answered within 5 s
  rejected,       // a reply came and a rule refused it (the line says which)
  clock_stepped,  // the host clock was stepped during the sync
  other,          // a socket error, or a message ntpserve does not know
};
inline constexpr FailureCause kFailureCauses[] = {
    FailureCause::unresolved, FailureCause::refused,       FailureCause::no_reply,
    FailureCause::rejected,   FailureCause::clock_stepped, FailureCause::other};
inline constexpr std::size_t kFailureCauseCount = std::size(kFailureCauses);
// Each cause's value is its place in the list: counts are kept by it.
static_assert([] {
  for (std::size_t i = 0; i < kFailureCauseCount; ++i) {
    if (static_cast<std::size_t>(kFailureCauses[i]) != i) return false;
  }
  return true;
}());

// "unresolved", "refused", ...
const char* cause_label(FailureCause cause);

// The cause of a failed ntp_sync_now, from its message and, for one that got
// no reply, what ntpserve's own request to each address found (`tried`,
// empty when it made none).
FailureCause failure_cause(const std::string& message, const std::vector<AddressReport>& tried);

// The reason for a failed ntp_sync_now from its message alone: the
// message as it is, or, for a reply that came but was rejected, "the
// upstream's reply was not usable".
std::string failure_reason(const std::string& message);

// The rule that refused `reply`, whose decoded view is `view`, as judged by
// the library (`verdict`), e.g. "the upstream is not synchronised (leap 3,
// stratum 16)". A kiss-o'-death is named by its code, whatever leap it
// carries.
std::string rejection_reason(ntpserver::Verdict verdict, const ntpserver::ReplyView& view);

// The reason for a sync that got no reply (its message, `message`), from
// what ntpserve's own request to each address of HOST:PORT found, waiting
// `wait_sec` in all: a port that refused it everywhere, or what each
// address did where the name has several.
std::string unanswered_reason(const std::string& message, const std::string& host, int port,
                              const std::vector<AddressReport>& tried, double wait_sec);

}  // namespace ntpserve
