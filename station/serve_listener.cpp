/*
 * Accepts connections and reads requests on one polling thread, and answers them on a pool of
 * worker threads. bind comes first; run then starts the workers and loops until stop is called or
 * polling fails. Connections are held in the loop while their bytes are fed to a
 * RequestHeadScanner; a complete request moves through queue_ to worker_loop, while a refused or
 * late one is answered in the loop itself. queue_, stopping_ and the counts open_ and per_peer_
 * are shared under mu_, and release gives a count back once per counted connection. An eventfd
 * lets other threads interrupt the poll.
 */
#include "serve_listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <list>

#include "serve_head.h"

namespace provctl::serve {

namespace {

using Clock = std::chrono::steady_clock;

// After a refusal the rest of what the client sends is read and dropped for a while, so
// that the refusal reaches it rather than a reset; never more than this.
constexpr std::chrono::milliseconds kLinger{2000};
constexpr std::size_t kLingerBytes = 1 << 20;
constexpr std::size_t kReadChunk = 16384;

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

void address_of(const sockaddr_storage& a, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

void local_address(int fd, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) address_of(a, ip, port);
}

}  // namespace

// Sends first and waits for room when the socket reports a full buffer, so the deadline is checked
// just then. False can mean that part of the data has already gone out.
bool write_all(int fd, const char* data, std::size_t size, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left));
      if (r > 0) continue;
      if (r < 0 && errno == EINTR) continue;
    }
    return false;
  }
  return true;
}

// A connection on the loop: its request still arriving, or refused and lingering.
struct GuardedListener::Holding {
  prov::UniqueFd fd;
  std::string peer_ip;
  int peer_port = 0;
  // While the request arrives, the time by which it must be complete; after a refusal, the end of
  // the linger.
  Clock::time_point deadline;
  std::string bytes;
  RequestHeadScanner scanner;
  bool refused = false;
  std::size_t dropped = 0;
};

GuardedListener::GuardedListener(ListenerOptions options) : options_(std::move(options)) {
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
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), options_.backlog) != 0) {
      saved = errno;
      continue;
    }
    std::string ip;
    int bound = 0;
    // For port 0 the kernel picks the port, so the number returned is read back from the socket.
    local_address(fd.get(), ip, bound);
    listen_fd_ = std::move(fd);
    return bound;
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
    // Set under the lock so that a worker between testing its condition and going to sleep cannot
    // miss the notify.
    stopping_ = true;
  }
  work_ready_.notify_all();
  wake();
}

void GuardedListener::release(const std::string& peer_ip) {
  {
    const std::lock_guard<std::mutex> lock(mu_);
    const auto it = per_peer_.find(peer_ip);
    // An entry goes when its count reaches 0, so the map does not keep every address that ever
    // connected.
    if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
    --open_;
  }
  // The loop stops polling the listening socket at max_connections; this wakes it to accept again.
  wake();
}

void GuardedListener::worker_loop(const Handler& handler) {
  for (;;) {
    AcceptedRequest req;
    {
      std::unique_lock<std::mutex> lock(mu_);
      work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, nothing left to answer
      req = std::move(queue_.front());
      queue_.pop_front();
    }
    // Starts when a worker takes the request, so time spent in the queue does not count against
    // it.
    req.answer_deadline = Clock::now() + options_.answer_deadline;
    try {
      handler(req);
    } catch (...) {  // NOLINT(bugprone-empty-catch): one answer lost, the server stays
    }
    ::shutdown(req.fd.get(), SHUT_WR);
    // Closed before release, so that a connection is not discounted while its socket is still
    // open.
    req.fd.reset();
    release(req.peer_ip);
  }
}

bool GuardedListener::run(const Handler& handler) {
  if (!listen_fd_.valid() || !wake_fd_.valid()) return false;
  std::vector<std::thread> workers;
  workers.reserve(options_.workers);
  for (std::size_t i = 0; i < options_.workers; ++i) workers.emplace_back([&] { worker_loop(handler); });

  // A list, because polled keeps iterators into it while other elements are erased.
  std::list<Holding> held;
  auto answer_of = [&](int status, const char* reason) {
    std::string body = reason;
    body += "\n";
    // refusal_headers goes in as it stands, so each line in it must end in CR LF; the blank line
    // follows at once. The length counts the added newline: "request body too large" gives 23.
    return "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + options_.refusal_headers + "\r\n" + body;
  };
  auto refuse = [&](Holding& h, int status, const char* reason) {
    const std::string answer = answer_of(status, reason);
    // A few hundred bytes into an empty send buffer: written at once, or the peer is gone.
    [[maybe_unused]] const ssize_t n =
        ::send(h.fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(h.fd.get(), SHUT_WR);
    h.refused = true;
    h.deadline = Clock::now() + kLinger;
    // Swapping with an empty string gives the memory back, which clear() need not do; a lingering
    // connection stores no more bytes.
    std::string().swap(h.bytes);
  };
  auto drop = [&](std::list<Holding>::iterator it) {
    const std::string peer = it->peer_ip;
    held.erase(it);
    release(peer);
  };

  bool listening = true;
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
    fds.clear();
    polled.clear();
    fds.push_back(pollfd{wake_fd_.get(), POLLIN, 0});
    const bool accepting = listening && open < options_.max_connections;
    // poll skips a negative descriptor, so at the limit the slot stays and the held connections
    // still begin at index 2.
    fds.push_back(pollfd{accepting ? listen_fd_.get() : -1, POLLIN, 0});
    auto next = Clock::time_point::max();
    for (auto it = held.begin(); it != held.end(); ++it) {
      fds.push_back(pollfd{it->fd.get(), POLLIN, 0});
      polled.push_back(it);
      if (it->deadline < next) next = it->deadline;
    }
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      // The cast rounds down, so 3.7 ms left gives 3; adding 1 makes poll time out after the
      // deadline instead of just before it, which would cost extra empty rounds.
      timeout = left < 0 ? 0 : static_cast<int>(left) + 1;
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      failed = true;
      break;
    }
    if (fds[0].revents != 0) {
      // Reading sets the eventfd back to 0; unread, it would make the next poll return at once.
      std::uint64_t n = 0;
      [[maybe_unused]] const ssize_t r = ::read(wake_fd_.get(), &n, sizeof n);
    }
    if (accepting && (fds[1].revents & (POLLERR | POLLNVAL)) != 0) {
      failed = true;
      break;
    }
    if (accepting && (fds[1].revents & POLLIN) != 0) {
      // Workers can only lower open_ meanwhile, so open is an upper bound. Connections turned away
      // count too: with a limit of 100 and 98 open, a round takes at most 2.
      for (std::size_t accepted = 0; open + accepted < options_.max_connections; ++accepted) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        prov::UniqueFd fd(::accept4(listen_fd_.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                                    SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.valid()) break;  // EAGAIN, or a connection gone before it was taken
        Holding h;
        address_of(peer, h.peer_ip, h.peer_port);
        bool over = false;
        {
          const std::lock_guard<std::mutex> lock(mu_);
          // The reference must not outlive the lock, since release may erase the entry on a worker
          // thread.
          std::size_t& mine = per_peer_[h.peer_ip];
          over = mine >= options_.max_per_peer;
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
        // Fixed at accept and not extended by arriving bytes, so a client sending one byte at a
        // time still runs out of time.
        h.deadline = Clock::now() + options_.request_deadline;
        held.push_back(std::move(h));
      }
    }
    const auto now = Clock::now();
    for (std::size_t i = 0; i < polled.size(); ++i) {
      const auto it = polled[i];
      Holding& h = *it;
      // Slots 0 and 1 are the eventfd and the listening socket. Connections accepted in this round
      // are not in polled and are first read in the next.
      const short ev = fds[i + 2].revents;
      bool gone = false;
      bool handed = false;
      if ((ev & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buf[kReadChunk];
        for (;;) {
          std::size_t room = sizeof buf;
          // At most 61440 + 4096 + 1 = 65537 bytes are held. The scanner settles by 65536, so room
          // stays above 0; with 0, recv would return 0 and look like the end of the stream.
          if (!h.refused) room = std::min(room, kMaxRequest + 1 - h.bytes.size());
          const ssize_t n = ::recv(h.fd.get(), buf, room, 0);
          if (n > 0) {
            if (h.refused) {
              h.dropped += static_cast<std::size_t>(n);
              if (h.dropped > kLingerBytes) gone = true;
            } else {
              h.bytes.append(buf, static_cast<std::size_t>(n));
              const HeadVerdict v = h.scanner.scan(h.bytes);
              if (v.kind == HeadVerdict::Kind::refused) {
                refuse(h, v.status, v.reason);
              } else if (v.kind == HeadVerdict::Kind::complete) {
                AcceptedRequest req;
                // Bytes after the first request are cut off, as a connection carries one request.
                h.bytes.resize(v.request_size);
                req.bytes = std::move(h.bytes);
                req.fd = std::move(h.fd);
                req.peer_ip = h.peer_ip;
                req.peer_port = h.peer_port;
                local_address(req.fd.get(), req.local_ip, req.local_port);
                {
                  const std::lock_guard<std::mutex> lock(mu_);
                  queue_.push_back(std::move(req));
                }
                work_ready_.notify_one();
                handed = true;
                break;
              }
            }
            // A read shorter than room suggests the socket is drained; if more arrives, the next
            // poll reports it.
            if (gone || static_cast<std::size_t>(n) < room) break;
            continue;
          }
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          gone = true;  // the end of the stream, or an error
          break;
        }
        if (handed) {
          held.erase(it);  // still counted: the worker releases it
          continue;
        }
        if (gone) {
          drop(it);
          continue;
        }
      }
      // A connection refused above has a deadline two seconds ahead, so it is not dropped in the
      // same round. A late request gets 408 first and is dropped when its linger ends.
      if (now >= h.deadline) {
        if (h.refused) {
          drop(it);
        } else {
          refuse(h, 408, "the request did not arrive in time");
        }
      }
    }
  }

  {
    const std::lock_guard<std::mutex> lock(mu_);
    // After a failed poll stop may not have been called, and without the flag the joins below
    // would wait forever on idle workers.
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (auto& t : workers) t.join();
  while (!held.empty()) drop(held.begin());
  return !failed;
}

}  // namespace provctl::serve
