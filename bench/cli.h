// SPDX-License-Identifier: MIT
// Command-line numbers for the bench tools.
#pragma once

#include <cstdlib>

namespace bench {

// A whole argument that is a number in [lo, hi], into *out.
inline bool parse_double(const char* s, double lo, double hi, double* out) {
  if (s == nullptr) return false;
  char* end = nullptr;
  const double v = std::strtod(s, &end);
  if (end == s || *end != '\0' || !(v >= lo && v <= hi)) return false;
  *out = v;
  return true;
}

}  // namespace bench
