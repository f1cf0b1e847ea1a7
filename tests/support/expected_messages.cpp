// SPDX-License-Identifier: MIT
#include "expected_messages.h"

namespace ntptest {

std::string no_reply(const std::string& host, int port) {
  return "no reply from " + host + ":" + std::to_string(port) +
         " within 5s (server unreachable, blocked by firewall, or not an NTP server)";
}

}  // namespace ntptest
