// SPDX-License-Identifier: MIT
// A private /etc/hosts for one test process, so that a name resolves to
// the loopback addresses a test chooses, in the resolver's own order,
// without a DNS server and without touching the machine's file.
#pragma once

#include <string>

namespace ntptest {

// Moves the calling process into a mount namespace of its own and binds a
// file holding `lines` over /etc/hosts there. Call it before the process
// starts a thread. False when the system does not allow it (it needs root).
bool use_hosts_file(const std::string& lines);

}  // namespace ntptest
