// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ntp.h"

namespace ntpserver {
namespace {

std::string last_error() {
  char text[kTextSize];
  std::memset(text, 'X', sizeof text);
  copy_last_error(text);
  EXPECT_EQ(text[kTextSize - 1], '\0');
  return text;
}

TEST(SockError, NamesAndHints) {
  constexpr const char* kSeeCode = "see the OS error code for details";
  constexpr const char* kLongPermission =
      "permission denied - ports below 1024 need root, or pick a port >= 1024";
  struct Case {
    const char* label;
    int port;
    int err;
    std::string text;
  };
  const Case cases[] = {
      {"bind", 12300, EADDRINUSE,
       "bind failed on port 12300: EADDRINUSE (98) - another program is already listening on "
       "this UDP port"},
      {"bind", 1023, EACCES, std::string("bind failed on port 1023: EACCES (13) - ") + kLongPermission},
      {"bind", 1024, EACCES, "bind failed on port 1024: EACCES (13) - permission denied"},
      {"bind", 123, EPERM, std::string("bind failed on port 123: EPERM (1) - ") + kLongPermission},
      {"bind", 1024, EPERM, "bind failed on port 1024: EPERM (1) - permission denied"},
      {"bind", 4000, EADDRNOTAVAIL,
       "bind failed on port 4000: EADDRNOTAVAIL (99) - the address is not available on this "
       "machine"},
      {"socket()", 123, EINVAL, std::string("socket() failed on port 123: EINVAL (22) - ") + kSeeCode},
      {"socket()", 123, EMFILE, std::string("socket() failed on port 123: EMFILE (24) - ") + kSeeCode},
      {"send", 123, ENOBUFS, std::string("send failed on port 123: ENOBUFS (105) - ") + kSeeCode},
      // No row of its own: the number shows what it was.
      {"connect", 123, 111, std::string("connect failed on port 123: ERRNO (111) - ") + kSeeCode},
  };
  for (const Case& c : cases) {
    char text[kTextSize];
    format_sock_error(text, c.label, c.port, c.err);
    EXPECT_EQ(std::string(text), c.text);
    set_sock_error(c.label, c.port, c.err);
    EXPECT_EQ(last_error(), c.text);
  }
}

TEST(LastError, FormattedMessageIsCutAt255Characters) {
  const std::string head(250, 'a');
  set_error_format("%s %d", head.c_str(), 1234567);
  EXPECT_EQ(last_error(), head + " 1234");

  set_error_format("bad port %d - must be between 1 and 65535", 70000);
  EXPECT_EQ(last_error(), "bad port 70000 - must be between 1 and 65535");
}

TEST(LastError, FixedMessageIsCutAt255CharactersAndCopiedVerbatim) {
  const std::string exact(255, 'b');
  set_error_fixed(exact.c_str());
  EXPECT_EQ(last_error(), exact);

  const std::string longer = std::string(255, 'c') + "overflow";
  set_error_fixed(longer.c_str());
  EXPECT_EQ(last_error(), std::string(255, 'c'));

  // A shorter message leaves nothing of the longer one behind, and a
  // fixed message is never read as a format.
  set_error_fixed("100% sure %d %s");
  EXPECT_EQ(last_error(), "100% sure %d %s");
}

TEST(LastError, ClearEmptiesTheText) {
  EXPECT_EQ(last_error(), "");
  set_error_fixed("pthread_create failed");
  ASSERT_EQ(last_error(), "pthread_create failed");
  clear_error();
  EXPECT_EQ(last_error(), "");
}

}  // namespace
}  // namespace ntpserver
