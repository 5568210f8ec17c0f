// The dashboard's front door: the listening socket and one thread that holds each new
// connection until its request has arrived whole within the limits (serve_limits.h), then
// hands the connection to libmicrohttpd, which reads the same request and answers it. The
// request's bytes are only looked at (MSG_PEEK), never taken: they wait in the kernel's
// buffer, so a slow or flooding client grows no memory of this process, and holds no
// thread. The front door bounds the connections of each address (429) and in all, cuts a
// request that has not arrived within the deadline (408), and answers a request past a
// limit itself (414, 431, 413, 400) with the dashboard's headers; what libmicrohttpd
// cannot do in these terms is what is left here.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/unique_fd.h"

namespace provctl::serve {

// The peer address of a socket address, for counting connections by address.
std::string peer_ip_of(const sockaddr* addr);

class GuardedListener {
 public:
  // Takes a connection whose whole request waits in its buffer; false when it could not
  // (the connection is then closed and counted off here).
  using HandOver = std::function<bool(prov::UniqueFd fd, const sockaddr* addr, socklen_t len)>;

  // refusal_headers: "Name: value\r\n" lines added to every refusal the front door answers.
  explicit GuardedListener(std::string refusal_headers);
  ~GuardedListener();
  GuardedListener(const GuardedListener&) = delete;
  GuardedListener& operator=(const GuardedListener&) = delete;

  // Binds host:port (port 0: any free port). The port bound, or -1 (errno set).
  int bind(const std::string& host, int port);
  // Screens connections until stop(). true when stopped, false when the listening socket
  // failed.
  bool run(const HandOver& hand_over);
  // From any thread (not a signal handler).
  void stop();
  // A connection that was handed over has closed (from the web library's thread).
  void closed(const std::string& peer_ip);

 private:
  struct Holding;
  void wake();

  const std::string refusal_headers_;
  prov::UniqueFd listen_fd_;
  prov::UniqueFd wake_fd_;  // eventfd: stop, or a handed-over connection closed

  std::mutex mu_;
  bool stopping_ = false;
  std::map<std::string, std::size_t> per_peer_;  // open connections by address
  std::size_t open_ = 0;                         // all open connections
};

}  // namespace provctl::serve
