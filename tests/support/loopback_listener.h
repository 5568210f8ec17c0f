// A TCP listener on a free loopback port, for the suites' hand-made servers.
#pragma once

#include <functional>

namespace provtest {

// A TCP listener on a free loopback port (the kernel picks it), closed with the object or
// by close(). valid() is false when the socket, the bind or the listen failed; port() is
// then 0. The hand-made servers of the suites (stand-ins, relays, proxies) start from it.
class LoopbackListener {
 public:
  // prepare, when given, is called on the socket before its bind: options that the
  // accepted connections inherit.
  explicit LoopbackListener(int backlog, const std::function<void(int fd)>& prepare = {});
  ~LoopbackListener() { close(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int port() const { return port_; }
  // The next waiting connection (close-on-exec), blocking when none waits; -1 on failure.
  // The caller owns the descriptor.
  int accept() const;
  // From now on a connect is refused.
  void close();

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace provtest
