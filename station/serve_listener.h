// The dashboard's front door: its own listening socket and accept loop, in front of the
// web library. One thread holds every connection whose request is still arriving (a
// poll loop, no thread per client), checks the bytes against the request limits
// (serve_head.h) and a deadline for the whole request, bounds the connections of each peer
// and in all, and answers a refusal itself. Only a complete request within the limits is
// handed to a worker, with its bytes: a slow or hostile client holds no worker and grows
// no memory with what it sends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace provctl::serve {

struct ListenerOptions {
  std::size_t workers = 8;                           // requests answered at once
  std::size_t max_connections = 256;                 // held at once in all; more wait in the kernel's queue
  std::size_t max_per_peer = 32;                     // held at once from one address; more are refused (429)
  int backlog = 64;                                  // the kernel's queue of connections not yet accepted
  std::chrono::milliseconds request_deadline{5000};  // from accept to the whole request (408)
  std::chrono::milliseconds answer_deadline{10000};  // from the whole request to the whole answer
  std::string refusal_headers;                       // "Name: value\r\n" lines added to every refusal
};

// A complete request, handed to a worker. The connection is closed when it is destroyed.
struct AcceptedRequest {
  prov::UniqueFd fd;  // non-blocking
  std::string bytes;  // the request, body included, nothing after it
  std::string peer_ip;
  int peer_port = 0;
  std::string local_ip;
  int local_port = 0;
  // The answer is written by then, or the connection is given up: a client that reads
  // slowly holds a worker no longer.
  std::chrono::steady_clock::time_point answer_deadline;
};

// Writes all of data to a non-blocking socket by deadline; false when the peer is gone or
// too slow.
bool write_all(int fd, const char* data, std::size_t size, std::chrono::steady_clock::time_point deadline);

class GuardedListener {
 public:
  using Handler = std::function<void(AcceptedRequest&)>;

  explicit GuardedListener(ListenerOptions options);
  ~GuardedListener();
  GuardedListener(const GuardedListener&) = delete;
  GuardedListener& operator=(const GuardedListener&) = delete;

  // Binds host:port (port 0: any free port). The port bound, or -1 (errno set).
  int bind(const std::string& host, int port);
  // Accepts and screens until stop(), answering each complete request with handler on a
  // worker thread. true when stopped, false when the listening socket failed.
  bool run(const Handler& handler);
  // From any thread (not a signal handler): run() returns once the requests being answered
  // are done.
  void stop();

 private:
  struct Holding;
  void release(const std::string& peer_ip);  // a connection of that peer is closed
  void wake();
  void worker_loop(const Handler& handler);

  const ListenerOptions options_;
  prov::UniqueFd listen_fd_;
  prov::UniqueFd wake_fd_;  // eventfd: stop, or a connection closed by a worker

  std::mutex mu_;
  std::condition_variable work_ready_;
  std::deque<AcceptedRequest> queue_;
  bool stopping_ = false;
  std::map<std::string, std::size_t> per_peer_;  // open connections by address
  std::size_t open_ = 0;                         // all open connections
};

}  // namespace provctl::serve
