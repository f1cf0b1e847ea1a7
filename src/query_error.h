// SPDX-License-Identifier: MIT
// What an exchange that got no answer leaves in the last-error text: the
// query's messages, for ntp_query and every sync alike.
#pragma once

#include "query.h"

namespace ntpserver {

// The message of `result`'s end, which is not an answer, for HOST:PORT.
void set_query_error(const ExchangeResult& result, const char* host, int port);

}  // namespace ntpserver
