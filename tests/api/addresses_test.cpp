// SPDX-License-Identifier: MIT
// A name with two addresses, ::1 and 127.0.0.1: ntp_query and a sync ask
// them in the resolver's order, and the next one when an address refuses
// the request; a silent one keeps the exchange waiting out its 5 s. The
// name comes from a private /etc/hosts, so nothing is looked up elsewhere.
#include <gtest/gtest.h>
#include <netdb.h>
#include <ntpserver.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "expected_messages.h"
#include "hosts_file.h"
#include "json_field.h"
#include "net.h"
#include "responder.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kName = "both.test";

enum class Role { answers, refuses, silent };

// What listens at one of the name's addresses.
struct Peer {
  Peer(int family, Role role, int port) {
    if (role == Role::refuses) {
      refused = std::make_unique<ntptest::RefusedPort>(family, port);
      return;
    }
    responder = std::make_unique<ntptest::Responder>(family, port);
    if (role == Role::silent) responder->stay_silent();
  }
  int port() const { return refused ? refused->port() : responder->port(); }
  int requests() const { return responder ? responder->request_count() : 0; }

  std::unique_ptr<ntptest::Responder> responder;
  std::unique_ptr<ntptest::RefusedPort> refused;
};

struct Case {
  const char* name;
  Role first;  // the role of the address the resolver gives first
  Role second;
  bool succeeds;
  bool at_once;  // ends well before the 5 s of a wait
  int first_requests;
  int second_requests;
};

class Addresses : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ntptest::use_hosts_file(std::string("127.0.0.1 ") + kName + "\n::1 " + kName + "\n")) {
      GTEST_SKIP() << "needs root for a mount namespace of its own";
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    ASSERT_EQ(getaddrinfo(kName, "123", &hints, &found), 0);
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) order_.push_back(a->ai_family);
    freeaddrinfo(found);
    ASSERT_EQ(order_.size(), 2u);
    ASSERT_NE(order_[0], order_[1]);
  }

  // Runs `call` against peers in the roles of `c`, both on one port.
  void run(const Case& c, int (*call)(int port), int success, const char* what) {
    SCOPED_TRACE(std::string(what) + ": " + c.name);
    // IPv4's port first: the IPv6 one is taken to match it.
    const bool v4_first = order_[0] == AF_INET;
    Peer v4(AF_INET, v4_first ? c.first : c.second, 0);
    Peer v6(AF_INET6, v4_first ? c.second : c.first, v4.port());
    const Peer& first = v4_first ? v4 : v6;
    const Peer& second = v4_first ? v6 : v4;
    const auto began = Clock::now();
    const int got = call(v4.port());
    const double waited = std::chrono::duration<double>(Clock::now() - began).count();
    if (c.succeeds) {
      EXPECT_EQ(got, success) << ntp_last_error();
      EXPECT_STREQ(ntp_last_error(), "");
    } else {
      EXPECT_EQ(got, -1);
      EXPECT_EQ(ntp_last_error(), ntptest::no_reply(kName, v4.port()));
    }
    if (c.at_once) {
      EXPECT_LT(waited, 2.5);
    } else {
      EXPECT_GE(waited, 4.9);
    }
    EXPECT_EQ(first.requests(), c.first_requests);
    EXPECT_EQ(second.requests(), c.second_requests);
  }

  std::vector<int> order_;
};

int query(int port) {
  unsigned char packet[48];
  return ntp_query(kName, port, packet, sizeof packet);
}

int sync_now(int port) {
  if (ntp_set_upstream(kName, port, 0) != 0) return -99;
  return ntp_sync_now();
}

// ntp_query ends at the first answer or refusal of each address.
TEST_F(Addresses, AQueryAsksTheNextAddressWhenOneRefuses) {
  const Case cases[] = {
      {"refused, then answered", Role::refuses, Role::answers, true, true, 0, 1},
      {"answered at once", Role::answers, Role::refuses, true, true, 1, 0},
      {"refused by both", Role::refuses, Role::refuses, false, true, 0, 0},
      {"silent first", Role::silent, Role::answers, false, false, 1, 0},
  };
  for (const Case& c : cases) run(c, query, 48, "ntp_query");
}

// A sync takes no refusal for the last word, since anyone can forge one:
// it asks the next address and still hears the first until its 5 s are out.
TEST_F(Addresses, ASyncAsksTheNextAddressWhenOneRefuses) {
  const Case cases[] = {
      {"refused, then answered", Role::refuses, Role::answers, true, true, 0, 1},
      {"answered at once", Role::answers, Role::refuses, true, true, 1, 0},
      {"refused by both", Role::refuses, Role::refuses, false, false, 0, 0},
      {"silent first", Role::silent, Role::answers, false, false, 1, 0},
  };
  for (const Case& c : cases) {
    run(c, sync_now, 0, "ntp_sync_now");
    EXPECT_EQ(ntptest::json_number(ntp_sync_status(), "synced"), c.succeeds ? 1 : 0);
  }
}

}  // namespace
