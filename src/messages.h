// The texts the library keeps: their size.
#pragma once

#include <cstddef>

namespace ntpserver {

// The last-error text and the upstream's host name: 255 characters and a
// terminator.
inline constexpr std::size_t kTextSize = 256;

}  // namespace ntpserver
