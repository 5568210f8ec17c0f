// A slow link for tests: a loopback proxy in front of a server's port that moves at most
// a given number of bytes a second in each direction of each connection, steadily (a
// slice every 50 ms), each direction on its own so that a client that writes before it
// reads is not held by the replies waiting for it. Stopped with the object.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace provtest {

class ThrottleProxy {
 public:
  ThrottleProxy(int target_port, std::size_t bytes_per_second);
  ~ThrottleProxy();
  ThrottleProxy(const ThrottleProxy&) = delete;
  ThrottleProxy& operator=(const ThrottleProxy&) = delete;
  int port() const { return port_; }

 private:
  void accept_loop();
  void pump(int from, int to);

  int target_port_;
  std::size_t rate_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> pumps_;
  std::vector<int> fds_;
};

}  // namespace provtest
