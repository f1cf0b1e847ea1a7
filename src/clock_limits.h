// SPDX-License-Identifier: MIT
// What the served clock claims of itself, and what it allows any clock.
#pragma once

#include <cstdint>

namespace ntpserver {

// The precision the replies claim: 2^-20 s, about 1 us.
inline constexpr int kPrecision = -20;
// The dispersion that a sync gains per second of age: 15 ppm, the frequency
// error NTP allows a clock.
inline constexpr std::uint64_t kPhiPpm = 15;

}  // namespace ntpserver
