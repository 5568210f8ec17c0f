#include "throttle_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace provtest {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSlice = std::chrono::milliseconds(50);

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

ThrottleProxy::ThrottleProxy(int target_port, std::size_t bytes_per_second)
    : target_port_(target_port), rate_(bytes_per_second) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // An Ethernet-sized segment and a small receive buffer on the proxy's side (each
  // connection it accepts inherits them): the client's kernel then sizes its send buffer
  // for such a link, so that its writes take as long as the rate makes them instead of
  // landing at once in megabytes of loopback buffering (64 KiB segments).
  const int small = 4096;
  const int segment = 1400;
  if (listen_fd_ >= 0) {
    (void)::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    (void)::setsockopt(listen_fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  }
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("test support: throttle proxy");
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ThrottleProxy::~ThrottleProxy() {
  stop_ = true;
  acceptor_.join();
  // A pump blocked on a peer that stopped reading is let go.
  for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  for (std::thread& t : pumps_) t.join();
  for (const int fd : fds_) ::close(fd);
  ::close(listen_fd_);
}

void ThrottleProxy::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int one = 1;
    (void)::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int server = connect_loopback(target_port_);
    const std::lock_guard<std::mutex> lock(mu_);
    fds_.push_back(client);
    if (server < 0) {
      ::shutdown(client, SHUT_RDWR);
      continue;
    }
    fds_.push_back(server);
    pumps_.emplace_back([this, client, server] { pump(client, server); });
    pumps_.emplace_back([this, client, server] { pump(server, client); });
  }
}

// Moves bytes from one socket to the other, at most rate_ a second, until end of file
// (passed on as a half close) or the proxy stops.
void ThrottleProxy::pump(int from, int to) {
  const std::size_t per_slice = rate_ * static_cast<std::size_t>(kSlice.count()) / 1000 + 1;
  std::vector<char> buf(per_slice);
  auto next = Clock::now();
  while (!stop_) {
    pollfd p{from, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !send_all(to, buf.data(), static_cast<std::size_t>(n))) break;
    // The slice's bytes spread over the time they are worth at the rate.
    next += std::chrono::microseconds(static_cast<long long>(n) * 1000000LL / static_cast<long long>(rate_));
    const auto now = Clock::now();
    if (next > now) {
      std::this_thread::sleep_until(next);
    } else {
      next = now;
    }
  }
  ::shutdown(to, SHUT_WR);
}

}  // namespace provtest
