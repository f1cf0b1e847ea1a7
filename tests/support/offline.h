// SPDX-License-Identifier: MIT
// Moves the calling thread into a network namespace of its own, with no
// interface up, so that a name lookup fails at once without a single packet
// leaving the machine (the system resolver would otherwise ask its DNS
// server). Returns false when the system does not allow it.
#pragma once

namespace ntptest {

bool enter_private_network();

// The same with loopback up (127.0.0.0/8 and ::1), so that a test's peers
// and the library meet there and nowhere else. Needs root.
bool enter_private_loopback();

}  // namespace ntptest
