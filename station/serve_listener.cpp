#include "serve_listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <list>
#include <memory>
#include <vector>

#include "serve_head.h"

namespace provctl::serve {

namespace {

using Clock = std::chrono::steady_clock;

// After a refusal the rest of what the client sends is read and dropped for a while, so
// that the refusal reaches it rather than a reset; never more than this.
constexpr std::chrono::milliseconds kLinger{2000};
constexpr std::size_t kLingerBytes = 1 << 20;
// A request still arriving is looked at again at most this often: each look copies what
// has arrived so far, and a client that sends a byte at a time must not make that a copy
// per byte.
constexpr std::chrono::milliseconds kLookPause{50};

const char* status_text(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

// poll reports a socket readable only once more than this many bytes wait in it.
void wake_past(int fd, std::size_t bytes) {
  const int at = static_cast<int>(bytes + 1);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &at, sizeof at);
}

}  // namespace

std::string peer_ip_of(const sockaddr* addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr != nullptr && addr->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
  } else if (addr != nullptr && addr->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text, sizeof text);
  }
  return text;
}

// A connection on the loop: its request still arriving, or refused and lingering.
struct GuardedListener::Holding {
  prov::UniqueFd fd;
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  std::string peer_ip;
  Clock::time_point deadline;
  Clock::time_point next_look;  // not looked at again before
  std::size_t seen = 0;         // bytes looked at so far
  RequestHeadScanner scanner;
  bool refused = false;
  std::size_t dropped = 0;
};

GuardedListener::GuardedListener(std::string refusal_headers) : refusal_headers_(std::move(refusal_headers)) {
  wake_fd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
}

GuardedListener::~GuardedListener() = default;

int GuardedListener::bind(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
    errno = EADDRNOTAVAIL;
    return -1;
  }
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
  int saved = EADDRNOTAVAIL;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    prov::UniqueFd fd(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) {
      saved = errno;
      continue;
    }
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), kBacklog) != 0) {
      saved = errno;
      continue;
    }
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    listen_fd_ = std::move(fd);
    return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  }
  errno = saved;
  return -1;
}

void GuardedListener::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
}

void GuardedListener::stop() {
  {
    const std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake();
}

void GuardedListener::closed(const std::string& peer_ip) {
  {
    const std::lock_guard<std::mutex> lock(mu_);
    const auto it = per_peer_.find(peer_ip);
    if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
    --open_;
  }
  wake();
}

bool GuardedListener::run(const HandOver& hand_over) {
  if (!listen_fd_.valid() || !wake_fd_.valid()) return false;
  std::list<Holding> held;
  std::vector<char> look(kMaxRequest + 1);  // one request's bytes as they wait in the kernel
  auto answer_of = [&](int status, const char* reason) {
    std::string body = reason;
    body += "\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + refusal_headers_ + "\r\n" + body;
  };
  auto refuse = [&](Holding& h, int status, const char* reason) {
    const std::string answer = answer_of(status, reason);
    // A few hundred bytes into an empty send buffer: written at once, or the peer is gone.
    [[maybe_unused]] const ssize_t n =
        ::send(h.fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(h.fd.get(), SHUT_WR);
    wake_past(h.fd.get(), 0);
    h.refused = true;
    h.deadline = Clock::now() + kLinger;
  };
  auto drop = [&](std::list<Holding>::iterator it) {
    const std::string peer = it->peer_ip;
    held.erase(it);
    closed(peer);
  };

  bool failed = false;
  std::vector<pollfd> fds;
  std::vector<std::list<Holding>::iterator> polled;
  for (;;) {
    std::size_t open = 0;
    {
      const std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) break;
      open = open_;
    }
    const auto now = Clock::now();
    fds.clear();
    polled.clear();
    fds.push_back(pollfd{wake_fd_.get(), POLLIN, 0});
    const bool accepting = open < kMaxConnections;
    fds.push_back(pollfd{accepting ? listen_fd_.get() : -1, POLLIN, 0});
    auto next = Clock::time_point::max();
    for (auto it = held.begin(); it != held.end(); ++it) {
      // While a look is paused only the end of the stream is watched.
      const bool look_now = it->refused || now >= it->next_look;
      fds.push_back(pollfd{it->fd.get(), static_cast<short>(look_now ? POLLIN | POLLRDHUP : POLLRDHUP), 0});
      polled.push_back(it);
      next = std::min(next, look_now ? it->deadline : std::min(it->deadline, it->next_look));
    }
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
      timeout = left < 0 ? 0 : static_cast<int>(left) + 1;
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      failed = true;
      break;
    }
    if (fds[0].revents != 0) {
      std::uint64_t n = 0;
      [[maybe_unused]] const ssize_t r = ::read(wake_fd_.get(), &n, sizeof n);
    }
    if (accepting && (fds[1].revents & (POLLERR | POLLNVAL)) != 0) {
      failed = true;
      break;
    }
    if (accepting && (fds[1].revents & POLLIN) != 0) {
      for (std::size_t accepted = 0; open + accepted < kMaxConnections; ++accepted) {
        Holding h;
        h.addr_len = sizeof h.addr;
        prov::UniqueFd fd(::accept4(listen_fd_.get(), reinterpret_cast<sockaddr*>(&h.addr), &h.addr_len,
                                    SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.valid()) break;  // EAGAIN, or a connection gone before it was taken
        h.peer_ip = peer_ip_of(reinterpret_cast<const sockaddr*>(&h.addr));
        bool over = false;
        {
          const std::lock_guard<std::mutex> lock(mu_);
          std::size_t& mine = per_peer_[h.peer_ip];
          over = mine >= kMaxPerPeer;
          if (!over) {
            ++mine;
            ++open_;
          }
        }
        if (over) {
          // Not held at all: one answer and the connection is gone.
          const std::string busy = answer_of(429, "too many connections from this address");
          [[maybe_unused]] const ssize_t n =
              ::send(fd.get(), busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          continue;
        }
        h.fd = std::move(fd);
        h.deadline = Clock::now() + kRequestDeadline;
        held.push_back(std::move(h));
      }
    }
    const auto after = Clock::now();
    for (std::size_t i = 0; i < polled.size(); ++i) {
      const auto it = polled[i];
      Holding& h = *it;
      const short ev = fds[i + 2].revents;
      if (h.refused) {
        bool gone = (ev & (POLLERR | POLLHUP)) != 0;
        if ((ev & POLLIN) != 0) {
          for (;;) {
            const ssize_t n = ::recv(h.fd.get(), look.data(), look.size(), 0);
            if (n > 0) {
              h.dropped += static_cast<std::size_t>(n);
              if (h.dropped <= kLingerBytes) continue;
            }
            if (n < 0 && errno == EINTR) continue;
            gone = gone || n == 0 || h.dropped > kLingerBytes ||
                   (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            break;
          }
        }
        if (gone || after >= h.deadline) drop(it);
        continue;
      }
      bool ended = (ev & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
      if ((ev & POLLIN) != 0 || ended) {
        const ssize_t n = ::recv(h.fd.get(), look.data(), look.size(), MSG_PEEK);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          drop(it);  // the end of the stream before a whole request, or an error
          continue;
        }
        if (n > 0 && static_cast<std::size_t>(n) > h.seen) {
          h.seen = static_cast<std::size_t>(n);
          const HeadVerdict v = h.scanner.scan(std::string_view(look.data(), h.seen));
          if (v.kind == HeadVerdict::Kind::refused) {
            refuse(h, v.status, v.reason);
            continue;
          }
          if (v.kind == HeadVerdict::Kind::complete) {
            wake_past(h.fd.get(), 0);
            const std::string peer = h.peer_ip;
            const sockaddr_storage addr = h.addr;
            const socklen_t len = h.addr_len;
            prov::UniqueFd fd = std::move(h.fd);
            held.erase(it);  // still counted: closed() counts it off
            if (!hand_over(std::move(fd), reinterpret_cast<const sockaddr*>(&addr), len)) closed(peer);
            continue;
          }
          ended = false;  // more may come before the end of the stream was seen
        }
        if (ended) {
          drop(it);  // the client stopped sending before a whole request
          continue;
        }
        wake_past(h.fd.get(), h.seen);
        h.next_look = after + kLookPause;
      }
      if (after >= h.deadline) refuse(h, 408, "the request did not arrive in time");
    }
  }

  {
    const std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  while (!held.empty()) drop(held.begin());
  return !failed;
}

}  // namespace provctl::serve
