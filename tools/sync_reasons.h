// SPDX-License-Identifier: MIT
// Why a sync failed, in words an operator can act on. ntp_sync_now says
// "not usable" for every rejected reply and "no reply" for a refused port
// and a silent one alike; ntpserve then asks the upstream once itself
// (query.h) and names the reason from what it got, with the library's own
// judgement of a reply. Pure: the caller runs the exchanges.
#pragma once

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
