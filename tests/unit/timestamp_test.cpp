#include <gtest/gtest.h>

#include "timestamp.h"

namespace ntpserver {
namespace {

TEST(Timestamp, UnixToNtp) {
  struct Case {
    std::int64_t unix_sec;
    std::uint32_t nsec;
    std::uint64_t sec;
    std::uint64_t frac;
  };
  const Case cases[] = {
      {0, 0, 2208988800ULL, 0},
      {0, 500000000, 2208988800ULL, 2147483647ULL},
      {0, 999999999, 2208988800ULL, 4294967290ULL},
      // 2036-02-07 06:28:16 UTC: NTP seconds reach 2^32 and keep counting.
      {2085978496, 0, 4294967296ULL, 0},
  };
  for (const Case& c : cases) {
    const NtpTime t = ntp_from_unix(c.unix_sec, c.nsec);
    EXPECT_EQ(t.sec, c.sec) << c.unix_sec << "." << c.nsec;
    EXPECT_EQ(t.frac, c.frac) << c.unix_sec << "." << c.nsec;
  }
}

}  // namespace
}  // namespace ntpserver
