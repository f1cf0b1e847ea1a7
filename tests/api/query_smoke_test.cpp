#include <gtest/gtest.h>
#include <ntpserver.h>

#include "responder.h"

TEST(QuerySmoke, UpstreamReplyOverIpv4AndIpv6) {
  for (int family : {AF_INET, AF_INET6}) {
    ntptest::Responder up(family);
    unsigned char packet[48] = {};
    ASSERT_EQ(ntp_query(up.address().c_str(), up.port(), packet, 48), 48) << ntp_last_error();
    EXPECT_EQ(packet[0] & 7, 4);
    ASSERT_TRUE(up.wait_for_requests(1, 1000));
    EXPECT_EQ(up.requests()[0][0], 0x23);
  }
}
