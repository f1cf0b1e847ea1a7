// SPDX-License-Identifier: MIT
// Waiting, bounded, for something that a background thread brings about.
#pragma once

#include <functional>

namespace ntptest {

// True as soon as `done` holds, looking every 10 ms; false when it still
// does not after `timeout_ms`.
bool eventually(const std::function<bool()>& done, int timeout_ms);

}  // namespace ntptest
