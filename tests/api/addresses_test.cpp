// SPDX-License-Identifier: MIT
// Names of two and three addresses (::1, 127.0.0.1, 127.0.0.2) from a
// private /etc/hosts, in a private network: every exchange asks the first,
// then the next when the latest refuses or has been silent for 0.5 s, one
// request each, and takes the first answer of its own.
#include <gtest/gtest.h>
#include <netdb.h>
#include <ntpserver.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "expected_messages.h"
#include "hosts_file.h"
#include "json_field.h"
#include "net.h"
#include "offline.h"
#include "responder.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point began) {
  return std::chrono::duration<double>(Clock::now() - began).count();
}

enum class Role {
  answers,  // at once
  late,     // 1.5 s after the request came
  silent,   // never
  refuses,  // ICMP port unreachable, from the kernel
};

// The reference ID of the reply from the name's address at `index` in the
// resolver's order: "AD0", "AD1", ... at stratum 1, so that the reports
// show it as text.
std::string refid_of(std::size_t index) { return "AD" + std::to_string(index); }

// What listens at one address of the name, and how many requests reached it.
class Peer {
 public:
  Peer(const std::string& address, Role role, int port, std::size_t index)
      : family_(address.find(':') != std::string::npos ? AF_INET6 : AF_INET) {
    if (role == Role::refuses) {
      refused_ = std::make_unique<ntptest::RefusedPort>(address, port);
      refused_before_ = ntptest::refused_datagrams(family_);
      return;
    }
    responder_ = std::make_unique<ntptest::Responder>(address, port);
    ntptest::UpstreamBehaviour b;
    const std::string refid = refid_of(index);
    std::copy(refid.begin(), refid.end(), b.refid.begin());
    if (role == Role::late) b.delay_ms = 1500;
    responder_->answer_as_upstream(b);
    if (role == Role::silent) responder_->stay_silent();
  }
  int family() const { return family_; }
  bool refuses() const { return refused_ != nullptr; }
  void go_silent() { responder_->stay_silent(); }
  int requests() const {
    if (responder_) return responder_->request_count();
    return static_cast<int>(ntptest::refused_datagrams(family_) - refused_before_);
  }

 private:
  int family_;
  std::unique_ptr<ntptest::Responder> responder_;
  std::unique_ptr<ntptest::RefusedPort> refused_;
  long long refused_before_ = 0;
};

struct Row {
  const char* name;
  std::vector<Role> roles;  // by the resolver's order of the name's addresses
  int answers;              // the address whose reply is taken; -1: none
  std::vector<int> requests;
};

const Row kRows[] = {
    {"silent, then answering", {Role::silent, Role::answers}, 1, {1, 1}},
    {"answering, then silent", {Role::answers, Role::silent}, 0, {1, 0}},
    {"refusing, silent, then answering", {Role::refuses, Role::silent, Role::answers}, 2, {1, 1, 1}},
    {"all silent", {Role::silent, Role::silent}, -1, {1, 1}},
    {"all refusing", {Role::refuses, Role::refuses}, -1, {1, 1}},
    // Its reply comes 1 s after the second address answered: never taken.
    {"answering late, then answering", {Role::late, Role::answers}, 1, {1, 1}},
};

// How one caller's exchange with the name ended.
struct Ended {
  bool good = false;
  std::string error;  // the last-error text after it
  std::string refid;  // good: that of the reply it took
  double seconds = 0;
};

class Addresses : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ntptest::enter_private_loopback()) GTEST_SKIP() << "needs root for a private network";
    ASSERT_TRUE(ntptest::use_hosts_file("::1 dual\n127.0.0.1 dual\n"
                                        "::1 triple\n127.0.0.1 triple\n127.0.0.2 triple\n"));
    for (const char* name : {"dual", "triple"}) {
      addrinfo hints{};
      hints.ai_socktype = SOCK_DGRAM;
      addrinfo* found = nullptr;
      ASSERT_EQ(getaddrinfo(name, "123", &hints, &found), 0) << name;
      std::vector<std::string>& order = std::string(name) == "dual" ? dual_ : triple_;
      for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
        order.push_back(text);
      }
      freeaddrinfo(found);
    }
    ASSERT_EQ(dual_.size(), 2u);
    ASSERT_EQ(triple_.size(), 3u);
  }

  const char* name_for(const Row& row) const { return row.roles.size() == 2 ? "dual" : "triple"; }

  // The peers of `row` at the addresses of its name, all on `port`.
  std::vector<std::unique_ptr<Peer>> peers(const Row& row, int port) const {
    const std::vector<std::string>& order = row.roles.size() == 2 ? dual_ : triple_;
    std::vector<std::unique_ptr<Peer>> out;
    for (std::size_t i = 0; i < row.roles.size(); ++i) {
      out.push_back(std::make_unique<Peer>(order[i], row.roles[i], port, i));
      // A refusal is counted by its family alone.
      for (std::size_t j = 0; j < i; ++j) {
        EXPECT_FALSE(out[j]->refuses() && out[i]->refuses() &&
                     out[j]->family() == out[i]->family());
      }
    }
    return out;
  }

  // Runs `call` against each row, and judges what it ended with: the reply
  // taken, the message and the requests each address saw. A failure comes
  // at once only where `refusals_end_it` and every address refused.
  template <typename Call>
  void run_rows(const char* what, Call call, bool refusals_end_it) {
    for (const Row& row : kRows) {
      SCOPED_TRACE(std::string(what) + ": " + row.name);
      const int port = ntptest::free_udp_port();
      const std::vector<std::unique_ptr<Peer>> at = peers(row, port);
      const Ended e = call(name_for(row), port);
      if (row.answers >= 0) {
        EXPECT_TRUE(e.good) << e.error;
        EXPECT_EQ(e.error, "");
        EXPECT_EQ(e.refid, refid_of(static_cast<std::size_t>(row.answers)));
        EXPECT_LT(e.seconds, 1.4);  // neither the late reply nor the 5 s waited for
      } else {
        EXPECT_FALSE(e.good);
        EXPECT_EQ(e.error, ntptest::no_reply(name_for(row), port));
        const bool at_once = refusals_end_it && row.roles.front() == Role::refuses;
        if (at_once) {
          EXPECT_LT(e.seconds, 1.4);
        } else {
          EXPECT_GE(e.seconds, 4.9);
        }
      }
      for (std::size_t i = 0; i < at.size(); ++i) {
        EXPECT_EQ(at[i]->requests(), row.requests[i]) << "address " << i;
      }
    }
  }

  std::vector<std::string> dual_, triple_;
};

// Judges nothing in the reply, but reads past nothing a refusal says
// either: a refused address is done with at once.
TEST_F(Addresses, NtpQuery) {
  run_rows("ntp_query", [](const char* name, int port) {
    Ended e;
    unsigned char packet[48] = {};
    const auto began = Clock::now();
    e.good = ntp_query(name, port, packet, sizeof packet) == 48;
    e.seconds = seconds_since(began);
    e.error = ntp_last_error();
    e.refid.assign(reinterpret_cast<const char*>(packet) + 12, 3);
    return e;
  }, true);
}

// A refusal, which anyone can forge, moves a sync on but ends nothing: it
// still hears a refused address until its 5 s are out.
TEST_F(Addresses, NtpSyncNow) {
  run_rows("ntp_sync_now", [](const char* name, int port) {
    Ended e;
    EXPECT_EQ(ntp_set_upstream(name, port, 0), 0);
    const auto began = Clock::now();
    e.good = ntp_sync_now() == 0;
    e.seconds = seconds_since(began);
    e.error = ntp_last_error();
    const std::string status = ntp_sync_status();
    EXPECT_EQ(ntptest::json_number(status, "synced"), e.good ? 1 : 0) << status;
    e.refid = ntptest::json_string(status, "refid");
    return e;
  }, false);
}

// The server synchronises through the name, and what it serves says the
// answering address's own round trip: a reply paired with the request sent
// to an address asked 0.5 s before would say 0.5 s more.
TEST_F(Addresses, TheSyncThread) {
  run_rows("the sync thread", [](const char* name, int port) {
    Ended e;
    EXPECT_EQ(ntp_set_upstream(name, port, 16), 0);
    const int served = ntptest::free_udp_port();
    const auto began = Clock::now();
    EXPECT_EQ(ntp_start(served), 0) << ntp_last_error();
    const std::string no_reply = ntptest::no_reply(name, port);
    while (seconds_since(began) < 10 && ntptest::json_number(ntp_sync_status(), "synced") == 0 &&
           ntp_last_error() != no_reply) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    e.seconds = seconds_since(began);
    e.error = ntp_last_error();
    const std::string status = ntp_sync_status();
    e.good = ntptest::json_number(status, "synced") == 1;
    e.refid = ntptest::json_string(status, "refid");
    if (e.good) {
      std::array<std::uint8_t, 48> reply{};
      const auto request = ntptest::client_request(1);
      EXPECT_EQ(ntptest::exchange(served, request.data(), request.size(), &reply), 48);
      const double root_delay =
          (reply[4] << 24 | reply[5] << 16 | reply[6] << 8 | reply[7]) / 65536.0;
      const double measured = ntptest::json_number(status, "delay_ms") / 1000.0;
      EXPECT_LT(root_delay, 0.25);
      EXPECT_NEAR(root_delay, measured, 2.0 / 65536);
    }
    EXPECT_EQ(ntp_stop(), 0);
    return e;
  }, false);
}

// A stop while the sync thread listens to two silent addresses ends the
// attempt at once, and the attempt leaves nothing behind: neither the sync
// state nor the last-error text moves.
TEST_F(Addresses, AStopDuringAnAttemptChangesNothing) {
  const Row both{"both answer, then fall silent", {Role::answers, Role::answers}, 0, {}};
  const int port = ntptest::free_udp_port();
  const std::vector<std::unique_ptr<Peer>> at = peers(both, port);
  ASSERT_EQ(ntp_set_upstream("dual", port, 16), 0);
  ASSERT_EQ(ntp_sync_now(), 0) << ntp_last_error();
  for (const auto& peer : at) peer->go_silent();
  ASSERT_EQ(ntp_start(ntptest::free_udp_port()), 0) << ntp_last_error();
  // The attempt has asked both addresses: the first twice in all, with the
  // sync above.
  const auto began = Clock::now();
  while ((at[0]->requests() < 2 || at[1]->requests() < 1) && seconds_since(began) < 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(at[0]->requests(), 2);
  ASSERT_EQ(at[1]->requests(), 1);
  unsigned char packet[48];
  ASSERT_EQ(ntp_query(nullptr, 0, packet, sizeof packet), -1);  // a text of its own
  const std::string error = ntp_last_error();
  const std::string status = ntp_sync_status();
  ASSERT_EQ(ntptest::json_number(status, "synced"), 1) << status;

  const auto stopping = Clock::now();
  EXPECT_EQ(ntp_stop(), 0);
  EXPECT_LT(seconds_since(stopping), 0.5);
  EXPECT_EQ(ntp_last_error(), error);
  EXPECT_EQ(ntp_sync_status(), status);
}

}  // namespace
