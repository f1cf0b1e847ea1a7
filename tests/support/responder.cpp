// SPDX-License-Identifier: MIT
#include "responder.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <utility>

namespace ntptest {

namespace {

void put_timestamp(std::uint8_t* p, double ntp_seconds) {
  if (ntp_seconds < 0) ntp_seconds = 0;
  const auto sec = static_cast<std::uint64_t>(ntp_seconds);
  const auto frac = static_cast<std::uint64_t>((ntp_seconds - static_cast<double>(sec)) * 4294967296.0);
  const std::uint32_t s = static_cast<std::uint32_t>(sec), f = static_cast<std::uint32_t>(frac);
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<std::uint8_t>(s >> (24 - 8 * i));
    p[4 + i] = static_cast<std::uint8_t>(f >> (24 - 8 * i));
  }
}

}  // namespace

double ntp_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + 2208988800.0 + static_cast<double>(ts.tv_nsec) / 1e9;
}

Responder::Responder(int family, int port)
    : Responder(family == AF_INET6 ? "::1" : "127.0.0.1", port) {}

Responder::Responder(const std::string& address, int port)
    : family_(address.find(':') != std::string::npos ? AF_INET6 : AF_INET), address_(address) {
  const int family = family_;
  fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("responder: socket() failed");
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *a;
  }
  void* in = family == AF_INET6 ? static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr)
                                : static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&ss)->sin_addr);
  if (inet_pton(family, address.c_str(), in) != 1) {
    close(fd_);
    throw std::runtime_error("responder: bad address " + address);
  }
  if (bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd_);
    throw std::runtime_error("responder: bind failed");
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &blen);
  port_ = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                             : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  thread_ = std::thread([this] { run(); });
}

Responder::~Responder() {
  stop_ = true;
  thread_.join();
  close(fd_);
}

void Responder::answer_as_upstream(const UpstreamBehaviour& b) {
  std::lock_guard lock(mutex_);
  kind_ = Kind::upstream;
  upstream_ = b;
}

void Responder::answer_with(const std::vector<std::uint8_t>& bytes) {
  std::lock_guard lock(mutex_);
  kind_ = Kind::bytes;
  bytes_ = bytes;
}

void Responder::answer_short(std::size_t length) {
  std::lock_guard lock(mutex_);
  kind_ = Kind::short_reply;
  short_length_ = length;
}

void Responder::stay_silent() {
  std::lock_guard lock(mutex_);
  kind_ = Kind::silent;
}

void Responder::ignore_next(int count) {
  std::lock_guard lock(mutex_);
  ignore_ = count;
}

void Responder::before_each_reply(std::function<void(const sockaddr_storage&)> hook) {
  std::lock_guard lock(mutex_);
  before_reply_ = std::move(hook);
}

void Responder::shift_own_time(double seconds, double over_sec) {
  std::lock_guard lock(mutex_);
  shifts_.push_back(Shift{ntp_now(), seconds, over_sec});
}

double Responder::shifted_at(double ntp) const {
  double ahead = upstream_.offset_sec;
  for (const Shift& s : shifts_) {
    if (ntp <= s.from) continue;
    ahead += s.over_sec > 0 && ntp - s.from < s.over_sec ? s.seconds * (ntp - s.from) / s.over_sec
                                                         : s.seconds;
  }
  return ahead;
}

double Responder::ahead_at(double ntp) const {
  std::lock_guard lock(mutex_);
  return shifted_at(ntp);
}

double Responder::ahead() const { return ahead_at(ntp_now()); }

std::vector<std::array<std::uint8_t, 48>> Responder::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<int> Responder::request_lengths() const {
  std::lock_guard lock(mutex_);
  return lengths_;
}

int Responder::request_count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(requests_.size());
}

bool Responder::wait_for_requests(int count, int timeout_ms) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return static_cast<int>(requests_.size()) >= count; });
}

// Called with mutex_ held. `arrived` is our clock when the request came.
std::vector<std::uint8_t> Responder::reply_to(const std::uint8_t* request, double arrived) {
  switch (kind_) {
    case Kind::silent: return {};
    case Kind::bytes: return bytes_;
    case Kind::short_reply: return std::vector<std::uint8_t>(short_length_, 0x24);
    case Kind::upstream: break;
  }
  const UpstreamBehaviour& b = upstream_;
  std::vector<std::uint8_t> r(48, 0);
  const bool warns = b.leap_until == 0 || arrived + b.offset_sec < b.leap_until;
  const int leap = warns ? b.leap : 0;
  r[0] = static_cast<std::uint8_t>((leap & 3) << 6 | (b.version & 7) << 3 | (b.mode & 7));
  r[1] = static_cast<std::uint8_t>(b.stratum);
  r[2] = 6;
  r[3] = static_cast<std::uint8_t>(b.precision);
  for (int i = 0; i < 4; ++i) {
    r[4 + i] = static_cast<std::uint8_t>(b.root_delay >> (24 - 8 * i));
    r[8 + i] = static_cast<std::uint8_t>(b.root_disp >> (24 - 8 * i));
  }
  std::memcpy(&r[12], b.refid.data(), 4);
  const double ahead = shifted_at(arrived);
  put_timestamp(&r[16], arrived + ahead - 1.0);
  std::memcpy(&r[24], request + 40, 8);
  if (!b.echo_origin) r[31] ^= 0x01;  // off by one fraction unit: not our request's
  put_timestamp(&r[32], arrived + ahead);
  // Stamped again as it leaves, below, when the answer is held back.
  put_timestamp(&r[40], arrived + ahead);
  return r;
}

void Responder::run() {
  std::uint8_t buffer[1500];
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 50) != 1) continue;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t got = recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (got < 0) continue;
    const double arrived = ntp_now();
    std::vector<std::uint8_t> reply;
    UpstreamBehaviour b;
    bool as_upstream = false;
    std::function<void(const sockaddr_storage&)> before_reply;
    {
      std::lock_guard lock(mutex_);
      std::array<std::uint8_t, 48> copy{};
      std::memcpy(copy.data(), buffer, got < 48 ? static_cast<std::size_t>(got) : 48);
      requests_.push_back(copy);
      lengths_.push_back(static_cast<int>(got));
      if (ignore_ > 0) {
        --ignore_;
      } else if (got >= 48) {
        reply = reply_to(buffer, arrived);
        as_upstream = kind_ == Kind::upstream;
        b = upstream_;
        before_reply = before_reply_;
      }
    }
    arrived_.notify_all();
    if (reply.empty()) continue;
    const auto* to = reinterpret_cast<const sockaddr*>(&from);
    if (before_reply) before_reply(from);
    if (as_upstream && b.delay_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(b.delay_ms));
      if (!b.delay_on_the_path) {
        const double left = ntp_now();
        put_timestamp(&reply[40], left + ahead_at(left));
      }
    }
    if (as_upstream && b.forged_first) {
      std::vector<std::uint8_t> forged = reply;
      forged[31] ^= 0x01;
      sendto(fd_, forged.data(), forged.size(), 0, to, from_len);
    }
    sendto(fd_, reply.data(), reply.size(), 0, to, from_len);
  }
}

}  // namespace ntptest
