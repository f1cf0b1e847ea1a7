// SPDX-License-Identifier: MIT
#include "query_error.h"

#include <cstring>

#include "messages.h"
#include "ntp.h"
#include "ntpserver.h"

namespace ntpserver {

void set_query_error(const ExchangeResult& result, const char* host, int port) {
  switch (result.end) {
    case ExchangeEnd::bad_host:
      set_error_fixed(msg::kBadParams);
      return;
    case ExchangeEnd::bad_port:
      set_error_format(msg::kBadPort, port);
      return;
    case ExchangeEnd::unresolved:
      set_error_format(msg::kCannotResolve, host);
      return;
    case ExchangeEnd::unreached: {
      const AddressReport& failed = result.addresses[result.which];
      set_sock_error(failed.call, port, failed.error);
      return;
    }
    case ExchangeEnd::answered:
    case ExchangeEnd::no_reply:
    case ExchangeEnd::stopped:
      break;
  }
  set_error_format(msg::kNoReply, host, port);
}

}  // namespace ntpserver

using namespace ntpserver;

// Judges nothing in the reply: the first of 48 bytes from any address asked
// is handed back as it came.
extern "C" NTPSERVER_API int ntp_query(const char* host, int port, unsigned char* packet,
                                       int packet_len) {
  if (host == nullptr || host[0] == '\0' || packet == nullptr ||
      packet_len < static_cast<int>(kPacketSize)) {
    set_error_fixed(msg::kBadParams);
    return kFail;
  }
  ExchangeOptions options;
  options.await = Await::any_reply;
  const ExchangeResult result = query_exchange(host, port, options);
  if (result.end == ExchangeEnd::answered) {
    std::memcpy(packet, result.reply.data(), kPacketSize);
    clear_error();
    return static_cast<int>(kPacketSize);
  }
  // After a send, the buffer holds the request.
  if (result.last_request) std::memcpy(packet, result.last_request->data(), kPacketSize);
  set_query_error(result, host, port);
  return kFail;
}
