// SPDX-License-Identifier: MIT
// The command lines of the bench tools: each tool lists its options in one
// table (name, where the value goes, the range a number must lie in) and
// parse_options() reads argv against it.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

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

// One option: "--name" and where its value goes. A bool is a flag (set to
// true when given, no value); an int or a double takes a number in [lo, hi]
// (an int's is cut to a whole number); an int64 takes a whole decimal number
// of any size; a string takes any text.
struct Option {
  std::string_view name;
  std::variant<bool*, int*, double*, std::int64_t*, std::string*> target;
  double lo = 0, hi = 0;
};

// Reads argv[first..argc) against `table`: false on an option the table
// does not name, a missing value or a number out of its range.
inline bool parse_options(int argc, char** argv, int first, std::initializer_list<Option> table) {
  for (int i = first; i < argc; ++i) {
    const std::string_view a = argv[i];
    const Option* o = nullptr;
    for (const Option& t : table) {
      if (t.name == a) o = &t;
    }
    if (o == nullptr) return false;
    if (bool* const* flag = std::get_if<bool*>(&o->target)) {
      **flag = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    double d = 0;
    if (int* const* n = std::get_if<int*>(&o->target)) {
      if (!parse_double(v, o->lo, o->hi, &d)) return false;
      **n = static_cast<int>(d);
    } else if (double* const* x = std::get_if<double*>(&o->target)) {
      if (!parse_double(v, o->lo, o->hi, *x)) return false;
    } else if (std::int64_t* const* w = std::get_if<std::int64_t*>(&o->target)) {
      char* end = nullptr;
      errno = 0;
      const long long got = std::strtoll(v, &end, 10);
      if (end == v || *end != '\0' || errno != 0) return false;
      **w = got;
    } else {
      *std::get<std::string*>(o->target) = v;
    }
  }
  return true;
}

}  // namespace bench
