// SPDX-License-Identifier: MIT
#include "query.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "clock.h"
#include "control_data.h"
#include "messages.h"
#include "socket_handles.h"

namespace ntpserver {

namespace {

// How often a wait that a stop may end looks at the stop flag.
constexpr std::int64_t kStopCheckNs = 50'000'000;
// The next address is asked once the latest has been silent this long:
// longer than nearly every round trip to a working server, so that one is
// seldom asked beside it, and short beside the 5 s a dead one would cost.
constexpr std::int64_t kNextAddressDelayNs = 500'000'000;
constexpr char kLabelReceive[] = "recv";

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ns_from_timespec(ts);
}

// Errors that a connected UDP socket reports for an ICMP message quoting
// its address pair (port, protocol, host or network unreachable,
// administratively prohibited, parameter problem). Anyone on the path can
// forge one, so a sync must not take it for the upstream's answer.
bool reports_icmp(int error) {
  switch (error) {
    case ECONNREFUSED:
    case EACCES:  // IPv6's administratively prohibited
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENONET:
    case ENOPROTOOPT:
    case EPROTO:
    case EOPNOTSUPP:
    case EMSGSIZE:
      return true;
    default:
      return false;
  }
}

// One received datagram, with its arrival time and the clocks as the
// receive returned; or the receive's error.
struct Arrival {
  ssize_t length = -1;  // -1: the receive failed with `error`
  int error = 0;
  NtpTime at{};
  ClockReading clocks{};
};

// Reads at most 48 bytes of the next datagram on `fd` into `into`, with
// its arrival time; nothing when none was there after all.
std::optional<Arrival> read_datagram(int fd, std::uint8_t* into) {
  iovec iov{into, kPacketSize};
  alignas(cmsghdr) unsigned char control[kReceiveControlRoom];
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  const ssize_t got = recvmsg(fd, &m, MSG_DONTWAIT);
  const int err = errno;
  const ClockReading read_at = read_clocks();
  if (got < 0) {
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) return std::nullopt;
    return Arrival{-1, err, {}, {}};
  }
  Arrival a{got, 0, read_at.real, read_at};
  const ControlData data = parse_control(m);
  if (data.stamped) a.at = kernel_stamp(data.stamp);
  return a;
}

void numeric_address(const addrinfo& a, char (&out)[INET6_ADDRSTRLEN]) {
  const void* where =
      a.ai_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a.ai_addr)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a.ai_addr)->sin_addr);
  if (inet_ntop(a.ai_family, where, out, sizeof out) == nullptr) std::strcpy(out, "?");
}

// One address of the name and what the exchange did with it.
struct Attempt {
  const addrinfo* address;
  Socket socket{-1};
  Packet request{};
  ClockReading sent_clocks{};
  bool asked = false;
  bool passed_on = false;  // the next address has been asked after it
  AddressReport report{};
};

// The race over the addresses of one name. At most one address at a time
// has neither answered nor passed the exchange on: the latest asked.
class Race {
 public:
  Race(const addrinfo* found, const ExchangeOptions& options, ExchangeResult& out)
      : options_(options), out_(out) {
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      attempts_.push_back(Attempt{a});
      numeric_address(*a, attempts_.back().report.address);
    }
  }

  void run() {
    ask_next();
    std::vector<pollfd> fds;
    std::vector<std::size_t> polled;
    for (;;) {
      fds.clear();
      polled.clear();
      for (std::size_t i = 0; i < attempts_.size(); ++i) {
        if (!attempts_[i].socket.open()) continue;
        fds.push_back({attempts_[i].socket.fd(), POLLIN, 0});
        polled.push_back(i);
      }
      if (fds.empty()) return finish(ExchangeEnd::no_reply);
      const std::int64_t now = monotonic_ns();
      if (options_.stop != nullptr && options_.stop->load() != 0) {
        return finish(ExchangeEnd::stopped);
      }
      if (now >= deadline_) return finish(ExchangeEnd::no_reply);
      if (next_ < attempts_.size() && now >= next_at_) {
        pass_on(latest_);
        continue;
      }
      std::int64_t wake = deadline_;
      if (next_ < attempts_.size()) wake = std::min(wake, next_at_);
      if (options_.stop != nullptr) wake = std::min(wake, now + kStopCheckNs);
      const std::int64_t left = wake - now;
      const timespec wait{static_cast<time_t>(left / 1'000'000'000),
                          static_cast<long>(left % 1'000'000'000)};
      // A signal handler that runs meanwhile does not end the wait.
      const int ready = ppoll(fds.data(), fds.size(), &wait, nullptr);
      if (ready < 0 && errno != EINTR) return finish(ExchangeEnd::no_reply);
      for (std::size_t k = 0; ready > 0 && k < fds.size(); ++k) {
        if (fds[k].revents != 0 && read_from(polled[k])) return finish(ExchangeEnd::answered);
      }
    }
  }

 private:
  // Asks the next address that can be set up, at once; false when none is
  // left.
  bool ask_next() {
    for (; next_ < attempts_.size(); ++next_) {
      if (send_to(attempts_[next_])) {
        latest_ = next_++;
        const std::int64_t now = monotonic_ns();
        next_at_ = now + kNextAddressDelayNs;
        if (!out_.last_request) deadline_ = now + options_.wait_ms * 1'000'000;
        out_.last_request = attempts_[latest_].request;
        return true;
      }
    }
    return false;
  }

  // Each address moves the exchange on once: when it refuses, fails, or
  // has been silent for the delay, whichever comes first.
  void pass_on(std::size_t i) {
    if (attempts_[i].passed_on) return;
    attempts_[i].passed_on = true;
    ask_next();
  }

  bool send_to(Attempt& a) {
    const addrinfo& address = *a.address;
    a.socket = Socket(::socket(address.ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!a.socket.open()) return failed(a, msg::kLabelSocket, errno);
    if (connect(a.socket.fd(), address.ai_addr, address.ai_addrlen) != 0) {
      return failed(a, msg::kLabelConnect, errno);
    }
    const int on = 1;
    setsockopt(a.socket.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    // T1 is read only now, after the look-up and the socket's set-up, so
    // that their time never enters a measurement.
    a.sent_clocks = read_clocks();
    a.request = build_request(a.sent_clocks.real);
    if (send(a.socket.fd(), a.request.data(), kPacketSize, 0) !=
        static_cast<ssize_t>(kPacketSize)) {
      return failed(a, msg::kLabelSend, errno);
    }
    a.asked = true;
    a.report.outcome = AddressOutcome::silent;
    return true;
  }

  static bool failed(Attempt& a, const char* call, int error) {
    a.socket.close_now();
    a.report.outcome = AddressOutcome::failed;
    a.report.call = call;
    a.report.error = error;
    return false;
  }

  // What the datagram or error waiting on attempt `i` means: true when it
  // is the answer, which is then in out_.
  bool read_from(std::size_t i) {
    Attempt& a = attempts_[i];
    Packet got{};
    const std::optional<Arrival> arrival = read_datagram(a.socket.fd(), got.data());
    if (!arrival) return false;
    const bool any = options_.await == Await::any_reply;
    if (arrival->length < 0) {
      if (a.report.outcome != AddressOutcome::answered) {
        a.report.outcome = reports_icmp(arrival->error) ? AddressOutcome::refused
                                                        : AddressOutcome::failed;
        if (a.report.outcome == AddressOutcome::failed) {
          a.report.call = kLabelReceive;
          a.report.error = arrival->error;
        }
      }
      // ntp_query has heard this address's last word; a sync still listens.
      if (any) a.socket.close_now();
      pass_on(i);
      return false;
    }
    const std::span<const std::uint8_t> read(got.data(), static_cast<std::size_t>(arrival->length));
    if (any && read.size() < kPacketSize) {
      a.report.outcome = AddressOutcome::short_reply;
      a.report.length = static_cast<int>(read.size());
      a.socket.close_now();
      pass_on(i);
      return false;
    }
    if (!any && !answers_request(read, a.request)) return false;
    a.report.outcome = AddressOutcome::answered;
    out_.reply = got;
    out_.times = ExchangeTimes{a.sent_clocks.real, arrival->at, a.sent_clocks, arrival->clocks};
    out_.which = i;
    return true;
  }

  void finish(ExchangeEnd end) {
    // With nothing left to listen to, a last address that could not be set
    // up is what the caller hears of.
    if (end == ExchangeEnd::no_reply && !attempts_.empty() &&
        std::none_of(attempts_.begin(), attempts_.end(),
                     [](const Attempt& a) { return a.socket.open(); })) {
      const Attempt& last = attempts_.back();
      if (last.report.outcome == AddressOutcome::failed && !last.asked) {
        end = ExchangeEnd::unreached;
        out_.which = attempts_.size() - 1;
      }
    }
    out_.end = end;
    out_.addresses.clear();
    for (const Attempt& a : attempts_) out_.addresses.push_back(a.report);
  }

  const ExchangeOptions& options_;
  ExchangeResult& out_;
  std::vector<Attempt> attempts_;
  std::size_t next_ = 0;    // the next address to ask
  std::size_t latest_ = 0;  // the latest asked
  std::int64_t next_at_ = 0;
  std::int64_t deadline_ = 0;
};

}  // namespace

ExchangeResult query_exchange(const char* host, int port, const ExchangeOptions& options) {
  ExchangeResult out;
  if (host == nullptr || host[0] == '\0') {
    out.end = ExchangeEnd::bad_host;
    return out;
  }
  if (!port_in_range(port)) {
    out.end = ExchangeEnd::bad_port;
    return out;
  }
  const Addresses found = resolve_datagrams(host, port);
  if (found == nullptr) {
    out.end = ExchangeEnd::unresolved;
    return out;
  }
  Race(found.get(), options, out).run();
  return out;
}

}  // namespace ntpserver
