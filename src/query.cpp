// SPDX-License-Identifier: MIT
#include "query.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "clock.h"
#include "control_data.h"
#include "messages.h"
#include "ntp.h"
#include "ntpserver.h"
#include "packet.h"
#include "socket_handles.h"
#include "timestamp.h"

namespace ntpserver {

namespace {

constexpr std::int64_t kReplyWaitNs = 5'000'000'000;
// How often a wait that a stop may end looks at the stop flag.
constexpr std::int64_t kStopCheckNs = 50'000'000;

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ns_from_timespec(ts);
}

// One received datagram of the exchange, with its arrival time and the
// clocks as the receive returned.
struct Arrival {
  ssize_t length = -1;  // -1: no datagram before the deadline, or an error
  NtpTime at{};
  ClockReading clocks{};
  int error = 0;  // the receive's errno, when it failed before the deadline
};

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
    return Arrival{-1, {}, {}, err};  // a refused port, for one
  }
  Arrival a{got, read_at.real, read_at};
  const ControlData data = parse_control(m);
  if (data.stamped) a.at = kernel_stamp(data.stamp);
  return a;
}

// The request sent to one address, on a socket connected to it.
struct Request {
  Socket socket;
  Packet sent;
  ClockReading sent_clocks;
  bool passed_on = false;  // an error on it has moved the exchange on
};

// The operating-system call that failed while a socket was set up.
struct SetupFailure {
  const char* label;
  int error;
};

// One exchange with the addresses of a name: a request to the first that
// can be reached, then, each time one refuses it, to the next. ntp_query
// ends at the first datagram or error (and leaves a refusing address for
// the next); a sync reads past errors, which anyone can forge, and takes
// the first reply that answers any of its requests: an address passed on
// from is still heard. The time for the answer is 5 s from the first send
// in all; `stop`, when set, ends the wait at once.
class Exchange {
 public:
  Exchange(const addrinfo* first, std::uint8_t* packet, Await await,
           const std::atomic<int>* stop)
      : next_(first), packet_(packet), await_(await), stop_(stop) {}

  // Sends the request to the next address that takes it. False when none
  // is left.
  bool send_next() {
    for (; next_ != nullptr; next_ = next_->ai_next) {
      if (send_to(*next_)) {
        next_ = next_->ai_next;
        failure_.reset();
        if (deadline_ == 0) deadline_ = monotonic_ns() + kReplyWaitNs;
        return true;
      }
    }
    return false;
  }

  // The arrival of the datagram that ended the exchange, which left it in
  // `packet`, and the request it answers; or nothing.
  struct Answer {
    Arrival arrival;
    const Request* request = nullptr;
  };
  std::optional<Answer> await_answer() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      for (const Request& r : requests_) {
        if (r.socket.open()) fds.push_back({r.socket.fd(), POLLIN, 0});
      }
      if (fds.empty() || !wait(fds)) return std::nullopt;
      // In the order of the requests; one sent meanwhile waits its turn.
      for (std::size_t i = 0, polled = 0; polled < fds.size(); ++i) {
        if (!requests_[i].socket.open()) continue;
        if (fds[polled++].revents == 0) continue;
        if (const std::optional<Answer> a = read_from(i)) return a;
        if (done_) return std::nullopt;
      }
    }
  }

  // Why no request is left to wait for, when the last address tried could
  // not be reached: the failed call. Nothing while a request still waits,
  // or when every request got its refusal.
  std::optional<SetupFailure> unreached() const {
    for (const Request& r : requests_) {
      if (r.socket.open()) return std::nullopt;
    }
    return failure_;
  }

 private:
  bool send_to(const addrinfo& address) {
    Socket socket(::socket(address.ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0) return failed(msg::kLabelSocket);
    if (connect(socket.fd(), address.ai_addr, address.ai_addrlen) != 0) {
      return failed(msg::kLabelConnect);
    }
    const int on = 1;
    setsockopt(socket.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    // T1 is read only now, after the look-up and the socket's set-up, so
    // that their time never enters a measurement.
    const ClockReading sent_clocks = read_clocks();
    const Packet request = build_request(sent_clocks.real);
    std::memcpy(packet_, request.data(), kPacketSize);
    if (send(socket.fd(), packet_, kPacketSize, 0) != static_cast<ssize_t>(kPacketSize)) {
      return failed(msg::kLabelSend);
    }
    requests_.push_back(Request{std::move(socket), request, sent_clocks});
    return true;
  }

  bool failed(const char* label) {
    failure_ = SetupFailure{label, errno};
    return false;
  }

  // Waits until a socket is readable: false at the deadline or a stop. A
  // signal handler that runs meanwhile does not end the wait.
  bool wait(std::vector<pollfd>& fds) {
    for (;;) {
      if (stop_ != nullptr && stop_->load() != 0) return false;
      std::int64_t left = deadline_ - monotonic_ns();
      if (left <= 0) return false;
      if (stop_ != nullptr && left > kStopCheckNs) left = kStopCheckNs;
      const timespec wait{static_cast<time_t>(left / 1'000'000'000),
                          static_cast<long>(left % 1'000'000'000)};
      const int ready = ppoll(fds.data(), fds.size(), &wait, nullptr);
      if (ready < 0 && errno != EINTR) return false;
      if (ready > 0) return true;
    }
  }

  // What the datagram or error waiting on request `i` means.
  std::optional<Answer> read_from(std::size_t i) {
    Packet reply;
    std::uint8_t* into = await_ == Await::first_datagram ? packet_ : reply.data();
    const std::optional<Arrival> a = read_datagram(requests_[i].socket.fd(), into);
    if (!a) return std::nullopt;
    if (a->length < 0) {
      if (!reports_icmp(a->error)) {
        done_ = true;
        return std::nullopt;
      }
      // ntp_query has heard this address's answer; a sync still listens.
      if (await_ == Await::first_datagram) requests_[i].socket.close_now();
      if (!requests_[i].passed_on) {
        requests_[i].passed_on = true;
        send_next();  // may grow requests_
      }
      return std::nullopt;
    }
    const Request& r = requests_[i];
    if (await_ == Await::first_datagram) return Answer{*a, &r};
    const std::span<const std::uint8_t> read(reply.data(), static_cast<std::size_t>(a->length));
    if (!answers_request(read, r.sent)) return std::nullopt;
    std::memcpy(packet_, reply.data(), kPacketSize);
    return Answer{*a, &r};
  }

  const addrinfo* next_;
  std::uint8_t* packet_;
  const Await await_;
  const std::atomic<int>* const stop_;
  std::vector<Request> requests_;
  std::optional<SetupFailure> failure_;
  std::int64_t deadline_ = 0;
  bool done_ = false;  // an error that ends the exchange
};

}  // namespace

int query_exchange(const char* host, int port, std::uint8_t* packet, int packet_len,
                   Await await, ExchangeTimes* times, const std::atomic<int>* stop) {
  if (host == nullptr || host[0] == '\0' || packet == nullptr ||
      packet_len < static_cast<int>(kPacketSize)) {
    set_error_fixed(msg::kBadParams);
    return kFail;
  }
  if (port < 1 || port > 65535) {
    set_error_format(msg::kBadPort, port);
    return kFail;
  }
  const Addresses found = resolve_datagrams(host, port);
  if (found == nullptr) {
    set_error_format(msg::kCannotResolve, host);
    return kFail;
  }
  Exchange exchange(found.get(), packet, await, stop);
  std::optional<Exchange::Answer> answer;
  if (exchange.send_next()) answer = exchange.await_answer();
  if (answer && answer->arrival.length == static_cast<ssize_t>(kPacketSize)) {
    const Request& r = *answer->request;
    if (times != nullptr) {
      *times = ExchangeTimes{r.sent_clocks.real, answer->arrival.at, r.sent_clocks,
                             answer->arrival.clocks};
    }
    clear_error();
    return static_cast<int>(kPacketSize);
  }
  if (const std::optional<SetupFailure> f = exchange.unreached()) {
    set_sock_error(f->label, port, f->error);
  } else {
    set_error_format(msg::kNoReply, host, port);
  }
  return kFail;
}

}  // namespace ntpserver

extern "C" NTPSERVER_API int ntp_query(const char* host, int port, unsigned char* packet,
                                       int packet_len) {
  return ntpserver::query_exchange(host, port, packet, packet_len,
                                   ntpserver::Await::first_datagram, nullptr, nullptr);
}
