// SPDX-License-Identifier: MIT
// The library's messages that tests of several files expect word for word,
// written out here as the host application reads them: the text is the
// contract, so it stays literal, never built from the library's own code.
#pragma once

#include <string>

namespace ntptest {

// A query or sync that got no usable reply from host:port within its 5 s.
std::string no_reply(const std::string& host, int port);

}  // namespace ntptest
