// SPDX-License-Identifier: MIT
// A flood of datagrams of every size from 0 to 1500 bytes, with random
// contents and valid requests mixed in, sent from several sockets at once:
// the server answers exactly the datagrams it should, counts every one that
// reached it, and holds its memory, descriptors and threads flat.
#include <gtest/gtest.h>
#include <ntpserver.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "json_field.h"
#include "net.h"
#include "process.h"

namespace {

using Clock = std::chrono::steady_clock;
using ntptest::UdpSocket;

constexpr int kSenders = 4;
constexpr std::size_t kMaxSize = 1500;
// Datagrams per burst; each burst ends with a valid request whose reply the
// sender waits for, so at most kSenders bursts are ever queued at the server
// and loopback never has to drop one.
constexpr int kBurst = 16;
constexpr int kRatePerSender = 4000;  // datagrams per second, at most
constexpr std::uint32_t kMaxTagged = 1u << 20;
constexpr std::uint8_t kUnsyncedReply = 0xE4;

enum Fate : std::uint8_t { kIgnored, kAnswerable, kAnswered };

// A datagram of 48 bytes or more carries its sender and sequence number in
// the transmit field, which the server copies into the reply's origin.
void put_tag(std::uint8_t* p, int sender, std::uint32_t seq) {
  p[40] = 'F';
  p[41] = 'L';
  p[42] = 'D';
  p[43] = static_cast<std::uint8_t>(sender);
  for (int i = 0; i < 4; ++i) p[44 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
}

bool read_tag(const std::uint8_t* reply, int* sender, std::uint32_t* seq) {
  const std::uint8_t* o = reply + 24;  // the origin timestamp
  if (o[0] != 'F' || o[1] != 'L' || o[2] != 'D') return false;
  *sender = o[3];
  *seq = 0;
  for (int i = 0; i < 4; ++i) *seq = *seq << 8 | o[4 + i];
  return true;
}

// Only a client request of at least 48 bytes is answered; a longer one is
// read as its first 48.
bool answerable(const std::uint8_t* p, std::size_t size) {
  return size >= 48 && (p[0] & 7) == 3;
}

struct Tally {
  std::uint64_t sent = 0;
  std::uint64_t nonempty = 0;
  std::uint64_t valid = 0;       // well-formed client requests we built
  std::uint64_t answerable = 0;  // valid ones plus random ones that happen to qualify
  std::uint64_t answered = 0;
  std::uint64_t strays = 0;  // replies to nothing that should have been answered
};

// Datagrams at the edges of the rules, sent first in every phase so that no
// run depends on the random ones hitting them.
struct Edge {
  std::size_t size;
  std::uint8_t first;
};
constexpr Edge kEdges[] = {
    {0, 0x23},  {1, 0x23},  {47, 0x23}, {48, 0x20}, {48, 0x21}, {48, 0x22}, {48, 0x24},
    {48, 0x25}, {48, 0x26}, {48, 0x27}, {48, 0x1B}, {48, 0xE3}, {49, 0x23}, {49, 0x24},
    {1500, 0x23}, {1500, 0x24},
};

class Sender {
 public:
  explicit Sender(int id) : id_(id), rng_(0x5eed0000u + static_cast<unsigned>(id)) {
    fate_.assign(kMaxTagged, kIgnored);  // touched now, so it adds no memory later
  }

  // Sends bursts until `until`, and on until every size has gone out at
  // least once in this phase (sizes are shared among the senders).
  void run(int port, Clock::time_point until, std::atomic<std::size_t>& next_size) {
    UdpSocket sock;
    sock.connect_to("127.0.0.1", port);
    const auto period = std::chrono::microseconds(1000000LL * (kBurst + 1) / kRatePerSender);
    const auto give_up = until + std::chrono::seconds(60);
    auto next_burst = Clock::now();
    std::size_t edge = 0;
    while (Clock::now() < until || next_size.load() <= kMaxSize) {
      if (Clock::now() > give_up) return fail("sizes still not all sent after a minute");
      std::uniform_int_distribution<int> slot_of(0, kBurst - 1);
      const int valid_slot = slot_of(rng_);
      for (int i = 0; i < kBurst; ++i) {
        if (i == valid_slot) {
          if (!send_valid(sock)) return;
        } else if (edge < std::size(kEdges)) {
          if (!send_random(sock, kEdges[edge].size, &kEdges[edge].first)) return;
          ++edge;
        } else {
          if (!send_random(sock, next_size.fetch_add(1) % (kMaxSize + 1), nullptr)) return;
        }
      }
      const std::uint32_t barrier = tagged_;
      if (!send_valid(sock)) return;
      if (!await_reply(sock, barrier)) return;
      next_burst += period;
      std::this_thread::sleep_until(next_burst);
    }
  }

  // Every datagram that qualified was answered exactly once.
  std::uint64_t unanswered() const {
    std::uint64_t n = 0;
    for (std::uint32_t i = 0; i < tagged_; ++i) n += fate_[i] == kAnswerable;
    return n;
  }

  const Tally& tally() const { return tally_; }
  const std::string& failure() const { return failure_; }

 private:
  void fail(const std::string& why) {
    if (failure_.empty()) failure_ = "sender " + std::to_string(id_) + ": " + why;
  }

  bool send_datagram(UdpSocket& sock, std::uint8_t* p, std::size_t size) {
    if (size >= 48) {
      if (tagged_ == kMaxTagged) {
        fail("too many datagrams");
        return false;
      }
      put_tag(p, id_, tagged_);
      const bool expect = answerable(p, size);
      fate_[tagged_++] = expect ? kAnswerable : kIgnored;
      tally_.answerable += expect;
    }
    if (!sock.send(p, size)) {
      fail("send of " + std::to_string(size) + " bytes failed");
      return false;
    }
    ++tally_.sent;
    tally_.nonempty += size != 0;
    return true;
  }

  bool send_random(UdpSocket& sock, std::size_t size, const std::uint8_t* first) {
    for (std::size_t i = 0; i < size; i += 4) {
      const std::uint32_t r = rng_();
      std::memcpy(buffer_ + i, &r, 4);
    }
    if (first != nullptr && size != 0) buffer_[0] = *first;
    return send_datagram(sock, buffer_, size);
  }

  bool send_valid(UdpSocket& sock) {
    std::uniform_int_distribution<int> version_of(1, 4);
    const auto request = ntptest::client_request(rng_(), version_of(rng_));
    std::memcpy(buffer_, request.data(), request.size());
    ++tally_.valid;
    return send_datagram(sock, buffer_, request.size());
  }

  // Replies come back in the order their requests were sent, so once the
  // barrier's reply is here, every earlier one from this socket is too.
  bool await_reply(UdpSocket& sock, std::uint32_t barrier) {
    std::uint8_t reply[64];
    for (;;) {
      const int n = sock.receive(reply, sizeof reply, 2000);
      if (n < 0) {
        fail("no reply to valid request " + std::to_string(barrier) + " within 2 s");
        return false;
      }
      int who = -1;
      std::uint32_t seq = 0;
      if (n != 48 || reply[0] != kUnsyncedReply || !read_tag(reply, &who, &seq) || who != id_ ||
          seq >= tagged_ || fate_[seq] != kAnswerable) {
        ++tally_.strays;
        continue;
      }
      fate_[seq] = kAnswered;
      ++tally_.answered;
      if (seq == barrier) return true;
    }
  }

  int id_;
  std::mt19937 rng_;
  std::vector<std::uint8_t> fate_;  // by sequence number
  std::uint32_t tagged_ = 0;
  Tally tally_;
  std::string failure_;
  alignas(4) std::uint8_t buffer_[kMaxSize + 4] = {};
};

void run_phase(std::vector<Sender>& senders, int port, std::chrono::milliseconds length) {
  std::atomic<std::size_t> next_size{0};
  const auto until = Clock::now() + length;
  std::vector<std::thread> threads;
  for (Sender& s : senders) threads.emplace_back([&s, port, until, &next_size] {
    s.run(port, until, next_size);
  });
  for (std::thread& t : threads) t.join();
}

TEST(Flood, EveryValidRequestAnsweredNothingElseAndEveryDatagramCounted) {
  const int port = ntptest::free_udp_port();
  ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();
  std::vector<Sender> senders;
  for (int i = 0; i < kSenders; ++i) senders.emplace_back(i);

  // A first phase brings the sender threads' stacks and the sockets' buffers
  // into use, so the second measures only what the flood itself costs.
  run_phase(senders, port, std::chrono::milliseconds(300));
  const int fds_before = ntptest::open_fd_count();
  const int threads_before = ntptest::thread_count();
  const long rss_before = ntptest::resident_kib();
  run_phase(senders, port, std::chrono::milliseconds(2500));
  const int fds_after = ntptest::open_fd_count();
  const int threads_after = ntptest::thread_count();
  const long rss_after = ntptest::resident_kib();

  Tally all;
  for (const Sender& s : senders) {
    EXPECT_EQ(s.failure(), "");
    EXPECT_EQ(s.unanswered(), 0u);
    all.sent += s.tally().sent;
    all.nonempty += s.tally().nonempty;
    all.valid += s.tally().valid;
    all.answerable += s.tally().answerable;
    all.answered += s.tally().answered;
    all.strays += s.tally().strays;
  }
  const auto counted = static_cast<std::uint64_t>(ntptest::stat("requests"));
  ntptest::wait_for_stat("replies", static_cast<long long>(all.answered));
  const auto replies = static_cast<std::uint64_t>(ntptest::stat("replies"));
  std::printf(
      "flood: %llu datagrams sent (%llu non-empty, %llu valid requests, %llu answerable), "
      "%llu counted, %llu answered (%llu replies counted), %llu strays; "
      "VmRSS %ld -> %ld KiB, fds %d -> %d, threads %d -> %d\n",
      static_cast<unsigned long long>(all.sent), static_cast<unsigned long long>(all.nonempty),
      static_cast<unsigned long long>(all.valid), static_cast<unsigned long long>(all.answerable),
      static_cast<unsigned long long>(counted), static_cast<unsigned long long>(all.answered),
      static_cast<unsigned long long>(replies), static_cast<unsigned long long>(all.strays),
      rss_before, rss_after, fds_before, fds_after, threads_before, threads_after);

  // An empty datagram never reaches the counter; every other one does.
  EXPECT_EQ(counted, all.nonempty);
  EXPECT_EQ(all.strays, 0u);
  EXPECT_EQ(all.answered, all.answerable);
  EXPECT_EQ(replies, all.answered);
  EXPECT_GT(all.answerable, all.valid);  // some random datagrams qualified too
  EXPECT_EQ(fds_after, fds_before);
  EXPECT_EQ(threads_after, threads_before);
  // Nothing is allocated per request: the flood's tens of thousands of
  // datagrams may not move resident memory by more than noise.
  if (ntptest::resident_memory_is_meaningful()) {
    EXPECT_LE(rss_after - rss_before, 1024);
  }
  EXPECT_EQ(ntp_stop(), 0);
}

}  // namespace
