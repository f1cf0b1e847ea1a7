// SPDX-License-Identifier: MIT
// The shared table of odd upstream host names, tests/data/odd_hosts.txt
// (its head describes the notation). The unit and API tests find it at
// NTPTEST_ODD_HOSTS, which CMake defines for every target that links the
// test helpers; tests/support/odd_hosts.py reads the same table for the
// Python tests. Free of test-framework code so that the fuzz seed generator
// can use it too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ntptest {

// The names in a table's text, in order. Throws std::runtime_error, naming
// the line, for a line that breaks the notation.
std::vector<std::string> parse_odd_hosts(std::string_view text);

// The names in the table at `path`. Throws std::runtime_error when the file
// cannot be read, breaks the notation or holds no name at all.
std::vector<std::string> read_odd_hosts(const std::string& path);

}  // namespace ntptest
