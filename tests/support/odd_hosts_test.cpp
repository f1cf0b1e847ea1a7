// SPDX-License-Identifier: MIT
// The reader of the shared odd-host table: each notation gives the bytes its
// description promises, and a line that breaks the notation is refused, not
// read as some other name.
#include "odd_hosts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(OddHosts, NotationGivesTheseBytes) {
  struct Case {
    std::string text;
    std::vector<std::string> hosts;
  };
  const Case cases[] = {
      {"ntp.example\n", {"ntp.example"}},
      {"# a comment\n\nab\n#\ncd", {"ab", "cd"}},  // the last line needs no newline
      {"a\\\\b\n", {"a\\b"}},
      {"\\x01\\x1f\\x7F\\xff\n", {"\x01\x1f\x7f\xff"}},
      {"\\xc3A\\x20\n", {"\xc3" "A "}},       // exactly two hex digits
      {"\\x23 #\n", {"# #"}},                   // a # after the start is itself
      {"\"\\*3\n", {"\"\"\""}},
      {"a\\x01\\*2b\n", {"a\x01\x01" "b"}},
      {"\\\\\\*2\n", {"\\\\"}},
      {"x\\*1\n", {"x"}},
      {"x\\-z\n", {"xyz"}},
      {"\\xfd\\-\\xff.\n", {"\xfd\xfe\xff."}},
      {"a\\-a\n", {"a"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ntptest::parse_odd_hosts(c.text), c.hosts) << c.text;
  }
  const std::vector<std::string> every = ntptest::parse_odd_hosts("\\x01\\-\\xff\\x01\\*255\n");
  ASSERT_EQ(every.size(), 1u);
  ASSERT_EQ(every[0].size(), 510u);
  for (int b = 1; b < 256; ++b) EXPECT_EQ(every[0][b - 1], static_cast<char>(b)) << b;
  EXPECT_EQ(every[0].substr(255), std::string(255, '\x01'));
}

TEST(OddHosts, BrokenLinesAreRefusedByNumber) {
  const char* broken[] = {
      "a\\",        "\\q",      "\\x4",       "\\x4g",     "\\x00",   "\\*3",
      "a\\*",       "a\\*0",    "a\\*256",    "a\\*1000",  "\\-a",    "a\\-",
      "b\\-a",      "a\\-\\-c", "a\\-\\*2",   "a\tb",      "a\r",     "caf\xc3\xa9",
  };
  for (const char* line : broken) {
    try {
      ntptest::parse_odd_hosts(std::string("ok\n") + line + "\n");
      ADD_FAILURE() << line << " was read";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("line 2:"), std::string::npos) << e.what();
    }
  }
}

// A table that is missing or holds only comments would leave every test
// that iterates it with nothing to check.
TEST(OddHosts, ATableMustExistAndHoldNames) {
  EXPECT_THROW(ntptest::read_odd_hosts(NTPTEST_ODD_HOSTS ".missing"), std::runtime_error);
  const std::string empty = testing::TempDir() + "odd_hosts_empty." + std::to_string(getpid());
  std::ofstream(empty) << "# nothing but a comment\n\n";
  EXPECT_THROW(ntptest::read_odd_hosts(empty), std::runtime_error);
  std::remove(empty.c_str());
  EXPECT_NO_THROW(ntptest::read_odd_hosts(NTPTEST_ODD_HOSTS));
}

}  // namespace
