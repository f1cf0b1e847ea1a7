// SPDX-License-Identifier: MIT
// What a client sees when the host clock misbehaves after a good sync: the
// server, its sync thread and a responder upstream run for real on
// loopback, while a clock double moves the library's clocks alone. The
// client and the upstream read the system's clock, the truth, so the
// error of every reply is measured as a client measures it. Every reply
// must be honest (unsynchronised, or right within the bound it states), and
// the right time must come back after the resync.
#include <gtest/gtest.h>
#include <ntpserver.h>

#include <sys/socket.h>
#include <time.h>

#include <array>
#include <cstring>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

#include "clock.h"
#include "clock_double.h"
#include "eventually.h"
#include "json_field.h"
#include "ntp.h"
#include "net.h"
#include "packet.h"
#include "responder.h"
#include "served_time.h"
#include "sync_rules.h"
#include "timestamp.h"

namespace {

using ntpserver::NtpTime;
using ntptest::ClockDouble;
using Clock = std::chrono::steady_clock;

constexpr double kUpstreamAhead = 0.25;  // the responder's clock minus the system's

// One reply as its client judges it, against an upstream `ahead` of the
// true clock, allowing for the client's own uncertainty (served_time.h).
using Seen = ntptest::ServedTime;

Seen ask(int port, double ahead = kUpstreamAhead) { return ntptest::ask_served(port, ahead); }

// What the client saw over a stretch of asking every 20 ms.
struct Watched {
  int replies = 0;
  int unsynced = 0;
  int dishonest = 0;
  int right = 0;
  bool ended_right = false;
  // Of the synchronised replies, when a reply of the same sync to compare
  // with is given: how far the served time moved from where `since` saw
  // it, less both replies' half round trips. What the sync's measurement
  // got wrong (a loaded machine's sync may be a millisecond off, within the
  // root delay it states) is in both alike.
  double moved = 0;
  std::string first_dishonest;
};

Watched watch(int port, int ms, const Seen* since = nullptr, double ahead = kUpstreamAhead) {
  Watched w;
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < until) {
    const Seen s = ask(port, ahead);
    if (s.answered) {
      ++w.replies;
      if (!s.synced()) ++w.unsynced;
      if (s.right()) ++w.right;
      if (!s.honest() && w.dishonest++ == 0) w.first_dishonest = s.describe();
      if (s.synced() && since != nullptr) {
        w.moved = std::max(w.moved, std::fabs(s.error - since->error) - s.slack - since->slack);
      }
      w.ended_right = s.right();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return w;
}

bool synced_now() { return ntptest::json_number(ntp_sync_status(), "synced") == 1; }

// ---- the table ----

enum class After {
  resyncs,        // withdrawn at once; the sync thread measures again and serves the right time
  stays_refused,  // withdrawn at once; no sync is possible until the clock is put back
  stays_right,    // synchronised throughout, and the served time does not follow the host's clock
  remeasured,     // a slew beyond the limit: withdrawn and measured again, over and over
};

struct Event {
  const char* name;
  int interval;
  std::function<void(ClockDouble&)> happen;
  After after;
  std::function<void(ClockDouble&)> put_back;  // stays_refused only
};

void PrintTo(const Event& e, std::ostream* os) { *os << e.name; }

class ClockEvents : public ::testing::TestWithParam<Event> {
 protected:
  void SetUp() override {
    ntptest::UpstreamBehaviour b;
    b.offset_sec = kUpstreamAhead;
    upstream_.answer_as_upstream(b);
    ASSERT_EQ(ntp_set_upstream("127.0.0.1", upstream_.port(), GetParam().interval), 0);
    ASSERT_EQ(ntp_start(port_), 0) << ntp_last_error();
    ASSERT_TRUE(ntptest::eventually(synced_now, 5000)) << ntp_sync_status();
    before_ = ask(port_);
    ASSERT_TRUE(before_.right()) << before_.describe();
  }
  void TearDown() override { ntp_stop(); }

  ClockDouble clocks_;
  ntptest::Responder upstream_;
  int port_ = ntptest::free_udp_port();
  Seen before_;  // a reply of the first sync, before the event
};

TEST_P(ClockEvents, EveryReplyHonestAndTheRightTimeBack) {
  const Event& e = GetParam();
  const int asked_before = upstream_.request_count();
  const double host_before = clocks_.real_offset_sec();
  e.happen(clocks_);
  const int watch_ms = e.after == After::stays_right ? 2000 : e.after == After::remeasured ? 5000
                                                                                          : 3500;
  const Watched w =
      watch(port_, watch_ms, e.after == After::stays_right ? &before_ : nullptr);
  EXPECT_EQ(w.dishonest, 0) << "first: " << w.first_dishonest;
  ASSERT_GT(w.replies, 10);
  switch (e.after) {
    case After::resyncs:
      // The sync thread measured again at once (the interval is far off),
      // and the right time came back.
      EXPECT_GT(upstream_.request_count(), asked_before);
      EXPECT_TRUE(w.ended_right) << ntp_sync_status();
      break;
    case After::stays_refused: {
      // The measurement after the step is refused (over 1000 s), so the
      // server answers as unsynchronised until the clock is put back.
      EXPECT_GT(upstream_.request_count(), asked_before);
      EXPECT_GE(w.unsynced, w.replies - 5) << "synchronised replies after a step of an hour";
      EXPECT_FALSE(synced_now()) << ntp_sync_status();
      e.put_back(clocks_);
      const Watched back = watch(port_, 3500);
      EXPECT_EQ(back.dishonest, 0) << "first: " << back.first_dishonest;
      EXPECT_TRUE(back.ended_right) << ntp_sync_status();
      break;
    }
    case After::remeasured:
      EXPECT_GT(w.unsynced, 0);
      EXPECT_GE(upstream_.request_count(), asked_before + 2);
      break;
    case After::stays_right:
      EXPECT_EQ(w.unsynced, 0);
      // The host's clock really moved, but not the served time, which runs
      // on the oscillator that slews and steps leave alone: no reply moved
      // by a third of the smallest move.
      EXPECT_GT(std::fabs(clocks_.real_offset_sec() - host_before), 0.0009 - 1e-6);
      EXPECT_LT(w.moved, 0.0003) << "before: " << before_.describe();
      break;
  }
}

const Event kEvents[] = {
    {"step_plus_5ms", 16, [](ClockDouble& c) { c.step(0.005); }, After::resyncs, nullptr},
    {"step_minus_5ms", 16, [](ClockDouble& c) { c.step(-0.005); }, After::resyncs, nullptr},
    {"step_plus_2s", 16, [](ClockDouble& c) { c.step(2.0); }, After::resyncs, nullptr},
    {"step_minus_2s", 16, [](ClockDouble& c) { c.step(-2.0); }, After::resyncs, nullptr},
    {"leap_applied_by_the_host_minus_1s", 16, [](ClockDouble& c) { c.step(-1.0); },
     After::resyncs, nullptr},
    {"step_minus_1h", 64, [](ClockDouble& c) { c.step(-3600.0); }, After::stays_refused,
     [](ClockDouble& c) { c.step(3600.0); }},
    {"step_plus_1h_interval_3600", 3600, [](ClockDouble& c) { c.step(3600.0); },
     After::stays_refused, [](ClockDouble& c) { c.step(-3600.0); }},
    // Too small to count as steps: nothing is withdrawn, and nothing moves.
    {"step_plus_900us", 16, [](ClockDouble& c) { c.step(0.0009); }, After::stays_right, nullptr},
    {"step_minus_900us", 16, [](ClockDouble& c) { c.step(-0.0009); }, After::stays_right,
     nullptr},
    // 5000 ppm: the fault made large, 10 ms in the two seconds watched.
    {"slew_plus_5000ppm", 16, [](ClockDouble& c) { c.slew(0.005); }, After::stays_right, nullptr},
    {"slew_minus_5000ppm", 16, [](ClockDouble& c) { c.slew(-0.005); }, After::stays_right,
     nullptr},
    // 10 %: 128 ms within 1.3 s, so the sync is withdrawn and measured
    // again, over and over while the slew lasts.
    {"slew_past_the_limit", 16, [](ClockDouble& c) { c.slew(0.1); }, After::remeasured, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Table, ClockEvents, ::testing::ValuesIn(kEvents),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- steps past the due time, again and again ----

// Forward steps each larger than the interval make an attempt due every
// time; the attempts still keep 2 s apart, and the right time is back
// after the steps.
TEST(ClockEventsBurst, StepsPastTheDueTimeSpareTheUpstream) {
  ClockDouble clocks;
  ntptest::Responder upstream;
  ntptest::UpstreamBehaviour b;
  b.offset_sec = kUpstreamAhead;
  upstream.answer_as_upstream(b);
  std::mutex asked_mutex;
  std::vector<Clock::time_point> asked;
  upstream.before_each_reply([&](const sockaddr_storage&) {
    std::lock_guard lock(asked_mutex);
    asked.push_back(Clock::now());
  });
  ASSERT_EQ(ntp_set_upstream("127.0.0.1", upstream.port(), 16), 0);
  const int port = ntptest::free_udp_port();
  ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();
  ASSERT_TRUE(ntptest::eventually(synced_now, 5000)) << ntp_sync_status();
  // Eight steps of +100 s, 0.3 s apart: 800 s in all, which a sync still
  // measures.
  for (int i = 0; i < 8; ++i) {
    clocks.step(100.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  const Watched w = watch(port, 4000);
  EXPECT_EQ(w.dishonest, 0) << "first: " << w.first_dishonest;
  EXPECT_TRUE(w.ended_right) << ntp_sync_status();
  ntp_stop();
  std::lock_guard lock(asked_mutex);
  ASSERT_GE(asked.size(), 2u);
  for (std::size_t i = 1; i < asked.size(); ++i) {
    const double gap = std::chrono::duration<double>(asked[i] - asked[i - 1]).count();
    EXPECT_GE(gap, 1.95) << "requests " << i - 1 << " and " << i;
  }
  // The first sync, then one every 2 s at most over the 6.4 s after it.
  EXPECT_LE(asked.size(), 5u);
}

// ---- requests queued across a step ----

// A client that sends a burst of requests at once, each stamped with the
// true time, and reads back what comes, each reply stamped by the kernel
// on arrival.
class BurstClient {
 public:
  explicit BurstClient(int port) {
    const int room = 4 << 20;
    setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    socket_.stamp_arrivals();
    socket_.connect_to("127.0.0.1", port);
  }

  void send(int count) {
    for (int i = 0; i < count; ++i) {
      timespec sent{};
      clock_gettime(CLOCK_REALTIME, &sent);
      sent.tv_nsec = sent.tv_nsec / 1000 * 1000 + i % 1000;  // each origin its own
      const auto request = ntptest::client_request(ntptest::ntp_stamp(sent));
      if (socket_.send(request.data(), request.size())) sent_.push_back(sent);
    }
  }

  // The replies that came until `timeout_ms` of silence, each matched to
  // its request by the origin it carries.
  std::vector<ntptest::TimedExchange> replies(int timeout_ms) {
    std::vector<ntptest::TimedExchange> got;
    for (;;) {
      ntptest::TimedExchange x;
      x.length = socket_.receive_stamped(x.reply.data(), x.reply.size(), timeout_ms, &x.arrived);
      if (x.length < 0) return got;
      for (const timespec& sent : sent_) {
        const auto request = ntptest::client_request(ntptest::ntp_stamp(sent));
        if (std::memcmp(x.reply.data() + 24, request.data() + 40, 8) == 0) x.sent = sent;
      }
      got.push_back(x);
    }
  }

 private:
  ntptest::UdpSocket socket_;
  std::vector<timespec> sent_;
};

// A look at the clocks pairs the real-time clock with the raw one; a reply
// carries that pairing on to its own raw reading. However long the thread
// is held up between the two readings of a look, the real time so carried
// is never ahead of the clock itself: a receive time measured back from it
// would put a request's arrival before it happened.
TEST(ClockReadings, TheRealTimeCarriedFromALookIsNeverAheadOfTheClock) {
  ClockDouble clocks;
  clocks.delay_real_time_reads(std::chrono::microseconds(300));
  const ntpserver::ClockReading look = ntpserver::read_clocks();
  clocks.delay_real_time_reads(std::chrono::microseconds(0));
  const ntpserver::ReplyClocks at =
      ntpserver::clocks_at_raw(look, 0.0, ntpserver::read_raw_ns());
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);  // the double moves nothing here
  const std::int64_t ahead = ntpserver::ntp_difference(at.real, ntpserver::ntp_from_timespec(now));
  EXPECT_LE(ahead, 0) << ntpserver::fixed_to_sec(ahead) * 1e6 << " us ahead";
}

// Requests wait in the socket while the clock is stepped, more come behind
// them, and the server takes them with its readings of the clocks made
// slow: however it then answers them, no synchronised reply is beyond the
// bound it states, none arrives after it left, and none says its request
// came sooner than it did (a negative round trip at the client). A precise
// reading of the real-time clock is slower still, so that the thread is
// held up between the clocks of each look it takes, by far more than a
// client's round trip on loopback, and the requests wait tens of
// milliseconds. A step of 2 s withdraws the sync, and the readings of every
// clock are made slow so that the resync lands while most requests still
// wait; a step under 1 ms withdraws nothing, and the queued stamps of the
// old clock are carried onto the new one.
struct Backlog {
  const char* name;
  double step;
  int slow_reads_us;
};

void PrintTo(const Backlog& b, std::ostream* os) { *os << b.name; }

class ClockEventsBacklog : public ::testing::TestWithParam<Backlog> {};

TEST_P(ClockEventsBacklog, RequestsQueuedAcrossAStepAreAnsweredHonestly) {
  const Backlog& c = GetParam();
  ClockDouble clocks;
  ntptest::Responder upstream;
  ntptest::UpstreamBehaviour b;
  b.offset_sec = kUpstreamAhead;
  upstream.answer_as_upstream(b);
  ASSERT_EQ(ntp_set_upstream("127.0.0.1", upstream.port(), 64), 0);
  const int port = ntptest::free_udp_port();
  ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();
  ASSERT_TRUE(ntptest::eventually(synced_now, 5000)) << ntp_sync_status();
  // Past the burst of syncs 2 s apart that measures the oscillator after the
  // first, and the 2 s after its last within which no other one comes.
  ASSERT_TRUE(upstream.wait_for_requests(1 + ntpserver::SyncSchedule::kBurst, 15000));
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  BurstClient client(port);
  {
    // The server thread waits at its next look at the sync state, with the
    // requests queued behind it.
    const ntpserver::SyncReadersHeld held;
    client.send(300);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    clocks.step(c.step);
    clocks.delay_reads(std::chrono::microseconds(c.slow_reads_us));
    clocks.delay_real_time_reads(std::chrono::microseconds(300));
  }
  // More behind them, of the new clock, while the server still works
  // through the first.
  client.send(300);
  const std::vector<ntptest::TimedExchange> replies = client.replies(2000);
  clocks.delay_reads(std::chrono::microseconds(0));
  clocks.delay_real_time_reads(std::chrono::microseconds(0));
  ntp_stop();
  ASSERT_GE(replies.size(), 500u);
  int synced = 0;
  int dishonest = 0;
  int early = 0;
  std::string first, first_early;
  for (const ntptest::TimedExchange& x : replies) {
    const Seen s = ntptest::judge_served(x, kUpstreamAhead);
    ASSERT_TRUE(s.answered);
    // No receive time after the transmit time, which no client could read
    // as anything but a negative delay.
    auto wire = [&](std::size_t at) {
      return std::uint64_t{ntpserver::load_be32(x.reply.data() + at)} << 32 |
             ntpserver::load_be32(x.reply.data() + at + 4);
    };
    const std::uint64_t t2 = wire(32);
    const std::uint64_t t3 = wire(40);
    EXPECT_GE(static_cast<std::int64_t>(t3 - t2), 0) << s.describe();
    if (s.synced()) ++synced;
    if (!s.honest() && dishonest++ == 0) first = s.describe();
    if (s.delay < 0 && early++ == 0) {
      first_early = s.describe() + ", round trip " + std::to_string(s.delay * 1e6) + " us";
    }
  }
  if (std::fabs(c.step) < 0.001) {
    EXPECT_EQ(synced, static_cast<int>(replies.size()));
  } else {
    // The resync landed while most of them still waited.
    EXPECT_GT(synced, 100);
  }
  EXPECT_EQ(dishonest, 0) << "first: " << first;
  EXPECT_EQ(early, 0) << "first: " << first_early;
}

const Backlog kBacklogs[] = {
    {"forward_2s", 2.0, 200},
    {"back_2s", -2.0, 200},
    {"forward_900us", 0.0009, 0},
    {"back_900us", -0.0009, 0},
};

INSTANTIATE_TEST_SUITE_P(Steps, ClockEventsBacklog, ::testing::ValuesIn(kBacklogs),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a step while a sync's reply is on its way ----

TEST(ClockEventsDuringSync, AMeasurementAcrossAStepIsNotUsed) {
  ClockDouble clocks;
  ntptest::Responder upstream;
  ntptest::UpstreamBehaviour b;
  b.offset_sec = kUpstreamAhead;
  upstream.answer_as_upstream(b);
  ASSERT_EQ(ntp_set_upstream("127.0.0.1", upstream.port(), 64), 0);
  ASSERT_EQ(ntp_sync_now(), 0) << ntp_last_error();

  b.delay_ms = 400;  // the reply takes its time, and the clock steps meanwhile
  upstream.answer_as_upstream(b);
  auto sync = std::async(std::launch::async, [] {
    const int result = ntp_sync_now();
    return std::make_pair(result, std::string(ntp_last_error()));
  });
  ASSERT_TRUE(upstream.wait_for_requests(2, 2000));
  clocks.step(-2.0);
  const auto [result, message] = sync.get();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(message, "the host clock was stepped during the sync - the measurement was not used");
  // The step withdrew the sync before it; the failed one stored nothing.
  const std::string status = ntp_sync_status();
  EXPECT_EQ(ntptest::json_number(status, "synced"), 0) << status;
  EXPECT_TRUE(ntptest::measured(status, kUpstreamAhead));

  // Measured again after the step, on one clock: the offset is the step's.
  b.delay_ms = 0;
  upstream.answer_as_upstream(b);
  ASSERT_EQ(ntp_sync_now(), 0) << ntp_last_error();
  const std::string again = ntp_sync_status();
  EXPECT_TRUE(ntptest::measured(again, kUpstreamAhead + 2.0));
  EXPECT_NEAR(ntptest::json_number(again, "delay_ms"), 0.0, 50.0) << again;
}

// ---- the upstream's leap warning across midnight ----

// All clocks sit 1.5 s before the end of a month: the library's through the
// double, the upstream's through its offset. The upstream announces a leap;
// replies carry it until midnight UTC and not after.
TEST(ClockEventsLeap, TheWarningEndsWithTheMonth) {
  const double now = ntptest::ntp_now();
  const std::uint64_t midnight = ntpserver::next_month_start(static_cast<std::uint64_t>(now));
  const double ahead = static_cast<double>(midnight) - 1.5 - now;
  ClockDouble clocks(ahead);
  ntptest::Responder upstream;
  ntptest::UpstreamBehaviour b;
  b.offset_sec = ahead;
  b.leap = 1;
  b.leap_until = static_cast<double>(midnight);
  upstream.answer_as_upstream(b);
  ASSERT_EQ(ntp_set_upstream("127.0.0.1", upstream.port(), 64), 0);
  const int port = ntptest::free_udp_port();
  ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();
  ASSERT_TRUE(ntptest::eventually(synced_now, 1000)) << ntp_sync_status();

  int warned = 0, after_midnight = 0, warned_after_midnight = 0, dishonest = 0;
  std::string first_dishonest;
  const auto until = Clock::now() + std::chrono::milliseconds(2500);
  while (Clock::now() < until) {
    const Seen s = ask(port, ahead);
    if (!s.honest() && dishonest++ == 0) first_dishonest = s.describe();
    // The side of midnight is that of the time the reply serves, its
    // transmit time, which is the upstream's within its bound; a reply
    // close to midnight is left out.
    if (s.synced() && std::fabs(s.served - static_cast<double>(midnight)) > 0.05) {
      const bool past = s.served > static_cast<double>(midnight);
      warned += s.leap == 1 ? 1 : 0;
      after_midnight += past ? 1 : 0;
      warned_after_midnight += past && s.leap != 0 ? 1 : 0;
      if (!past) {
        EXPECT_EQ(s.leap, 1);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(dishonest, 0) << "first: " << first_dishonest;
  EXPECT_GT(warned, 10);
  EXPECT_GT(after_midnight, 10);
  EXPECT_EQ(warned_after_midnight, 0);
  ntp_stop();
}

}  // namespace
