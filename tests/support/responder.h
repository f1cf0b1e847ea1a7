// SPDX-License-Identifier: MIT
// A small NTP responder on loopback that the tests control: it answers as an
// upstream with a chosen offset, stratum, leap indicator, mode and reference
// ID, or with exact bytes, or short, or not at all, and records every
// request it saw. Its own clock may be stepped or slewed on top of the
// offset, as an upstream that corrects its own time.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ntptest {

struct UpstreamBehaviour {
  double offset_sec = 0.0;  // its clock minus ours
  int stratum = 1;
  int leap = 0;
  // Its clock's NTP second from which it warns no more, as a real upstream
  // stops once the leap is past; 0: it warns for good.
  double leap_until = 0;
  int version = 4;
  int mode = 4;
  std::array<std::uint8_t, 4> refid = {'G', 'P', 'S', 0};
  bool echo_origin = true;  // false: the origin is not the request's transmit
  std::uint32_t root_delay = 0;  // NTP short format, as on the wire
  std::uint32_t root_disp = 0;
  int precision = -20;
  int delay_ms = 0;  // answer this long after the request came (one at a time)
  // The wait looks like the path's, not the upstream's own: the reply
  // leaves with the transmit time of the request's arrival, and the sync
  // counts the wait in its round trip.
  bool delay_on_the_path = false;
  // Send a datagram that does not answer the request (a wrong origin) just
  // before the real reply, as a spoofer racing the upstream would.
  bool forged_first = false;
};

class Responder {
 public:
  // Binds 127.0.0.1 (AF_INET) or ::1 (AF_INET6) on a free port, or on
  // `port`.
  explicit Responder(int family = AF_INET, int port = 0);
  // On `address` (numeric, of either family).
  Responder(const std::string& address, int port);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  int port() const { return port_; }
  std::string address() const { return address_; }

  void answer_as_upstream(const UpstreamBehaviour& b);
  void answer_with(const std::vector<std::uint8_t>& bytes);  // sent as they are
  void answer_short(std::size_t length = 20);
  void stay_silent();
  // The next `count` requests are recorded but get no reply.
  void ignore_next(int count);
  // Runs `hook` on the responder's thread with the sender of each request
  // that gets a reply, before the reply's delay_ms and its send, so that a
  // test can act while the client still waits: forge an ICMP error for its
  // socket, say.
  void before_each_reply(std::function<void(const sockaddr_storage& from)> hook);
  // From now on the upstream's own clock gains `seconds` on top of its
  // offset: at once (a step), or evenly over `over_sec` (a slew).
  void shift_own_time(double seconds, double over_sec = 0.0);
  // The upstream's clock minus the system's at `ntp` (NTP seconds of the
  // system's clock), or now: the truth a client of a server synchronised to
  // it is judged against.
  double ahead_at(double ntp) const;
  double ahead() const;

  // Every datagram received so far (first 48 bytes each, zero-padded) and
  // the length it had.
  std::vector<std::array<std::uint8_t, 48>> requests() const;
  std::vector<int> request_lengths() const;
  int request_count() const;
  bool wait_for_requests(int count, int timeout_ms) const;

 private:
  enum class Kind { upstream, bytes, short_reply, silent };
  void run();
  std::vector<std::uint8_t> reply_to(const std::uint8_t* request, double arrived);
  double shifted_at(double ntp) const;  // with mutex_ held

  struct Shift {
    double from;  // NTP seconds of the system's clock
    double seconds;
    double over_sec;
  };

  int family_;
  std::string address_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  Kind kind_ = Kind::upstream;
  UpstreamBehaviour upstream_;
  std::vector<std::uint8_t> bytes_;
  std::size_t short_length_ = 20;
  int ignore_ = 0;
  std::function<void(const sockaddr_storage&)> before_reply_;
  std::vector<Shift> shifts_;
  std::vector<std::array<std::uint8_t, 48>> requests_;
  std::vector<int> lengths_;
  std::thread thread_;
};

// Real-time clock as NTP-era seconds (double), for building expectations.
double ntp_now();

}  // namespace ntptest
