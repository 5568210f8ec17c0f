// Shared by the provctl serve tests: a plain HTTP/1.1 client over a socket of its own
// (so a test can also send what no library would: bad bytes, over-long targets), the
// hostile clients (a header flood, a slow client, many connections from one address, each
// from a loopback address of its choice), and a running `provctl serve` whose port is read
// from its start-up line.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace serve_e2e {

using namespace std::chrono_literals;

struct HttpReply {
  int status = 0;                                   // 0: no answer
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// An answer's bytes as a reply; status 0 when they are no HTTP/1.1 answer.
inline HttpReply parse_reply(const std::string& raw) {
  HttpReply r;
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || head_end == std::string::npos) return r;
  r.status = std::atoi(raw.c_str() + 9);
  std::size_t pos = raw.find("\r\n") + 2;
  while (pos < head_end) {
    const std::size_t eol = raw.find("\r\n", pos);
    const std::string line = raw.substr(pos, eol - pos);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace(name, value);
    }
    pos = eol + 2;
  }
  r.body = raw.substr(head_end + 4);
  return r;
}

// Sends request as it is to 127.0.0.1:port and reads the answer until the server closes.
inline HttpReply http_raw(int port, const std::string& request) {
  HttpReply r;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return r;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string raw;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char buf[8192];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<std::size_t>(n));
      // A whole answer is in once its body is as long as its header says: a server that
      // keeps the connection open is not waited for.
      const std::size_t end = raw.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::string head = raw.substr(0, end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::size_t cl = head.find("\r\ncontent-length:");
      if (cl != std::string::npos && raw.size() >= end + 4 + std::stoul(head.substr(cl + 17))) break;
    }
  }
  ::close(fd);
  return parse_reply(raw);
}

inline HttpReply http_get(int port, const std::string& target, const std::vector<std::string>& headers = {}) {
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  return http_raw(port, req + "\r\n");
}

// A client that misbehaves: connected from a loopback address of its choice (127.0.0.x,
// so that a test can be several peers at once), it sends what it is told at its own pace
// and reads whatever answer comes. Non-blocking throughout: a server that stops reading
// never holds the test.
class RawClient {
 public:
  explicit RawClient(int port, const std::string& source = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    connected_ = true;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // Sends data, then again and again until total bytes are sent (total 0: data once), and
  // stops early once the server answers or closes. The bytes sent.
  std::size_t send(const std::string& data, std::size_t total = 0) {
    if (total == 0) total = data.size();
    std::size_t sent = 0;
    while (connected_ && sent < total) {
      pollfd p{fd_, POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) break;  // answered, or gone
      const std::size_t at = sent % data.size();
      const std::size_t n = std::min(data.size() - at, total - sent);
      const ssize_t k = ::send(fd_, data.data() + at, n, MSG_NOSIGNAL);
      if (k <= 0) break;
      sent += static_cast<std::size_t>(k);
    }
    return sent;
  }
  // true once the server has answered or closed (something to read) within timeout.
  bool answered_within(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    return connected_ && ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
  }
  // Reads until the server closes (or resets), or timeout passes.
  HttpReply reply(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string raw;
    while (connected_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[8192];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<std::size_t>(n));
    }
    return parse_reply(raw);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// What a slow client saw: it sends a request's first line and then one header line every
// interval, for as long as the server keeps it and at most for the time given.
struct SlowClientResult {
  int status = 0;  // the server's answer; 0: none
  std::chrono::milliseconds held{0};
};

inline SlowClientResult slow_client(int port, const std::string& source, std::chrono::milliseconds interval,
                                    std::chrono::milliseconds at_most) {
  SlowClientResult out;
  const auto start = std::chrono::steady_clock::now();
  RawClient c(port, source);
  c.send("GET /api/summary HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (int i = 0; std::chrono::steady_clock::now() - start < at_most; ++i) {
    if (c.answered_within(interval)) break;
    c.send("X-Slow-" + std::to_string(i) + ": 1\r\n");
  }
  out.held = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  out.status = c.reply(2s).status;
  return out;
}

// The peak resident memory of a process so far (VmHWM), in kilobytes; 0 when unknown.
inline long peak_rss_kb(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::atol(line + 6);
  }
  std::fclose(f);
  return kb;
}

// Polls until pred holds or timeout passes; true when it held.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// China Standard Time stamp of the station's clock, seconds_ago back.
inline std::string cst_stamp(long seconds_ago) {
  const std::time_t t = std::time(nullptr) - seconds_ago + 28800;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

inline std::string audit_record(const std::string& ts, const std::string& batch, const std::string& mac,
                                const std::string& note = "auto-loop") {
  return "ts_cn=" + ts + " batch=" + batch + " mac=" + mac + (note.empty() ? "" : " note=" + note);
}

// prefix followed by n in decimal (a batch name).
inline std::string numbered(const std::string& prefix, std::size_t n) {
  std::string s = prefix;
  s += std::to_string(n);
  return s;
}

// provctl serve against the redis-server on redis_port (env: further settings, e.g. TLS).
class Served {
 public:
  Served(int redis_port, std::vector<std::string> args, std::vector<std::string> global = {},
         const std::map<std::string, std::string>& env = {}) {
    provtest::RunOptions o;
    o.env = {{"REDIS_HOST", "127.0.0.1"}, {"REDIS_PORT", std::to_string(redis_port)}};
    for (const auto& [k, v] : env) o.env[k] = v;
    o.args = std::move(global);
    o.args.emplace_back("serve");
    for (auto& a : args) o.args.push_back(std::move(a));
    o.timeout = 600s;
    process_ = std::make_unique<provtest::Process>(provtest::program_path("provctl"), o);
  }
  ~Served() {
    if (process_->running()) ::kill(process_->pid(), SIGTERM);
    process_->wait(10s);
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  // Waits for the start-up line; false when the program ended or said nothing in time.
  bool started() {
    static const std::regex kLine("listening on [^ ]*:([0-9]+),");
    const bool said = process_->wait_for_output("provctl serve: open ", 30s);
    std::smatch m;
    const std::string out = process_->out_so_far();
    if (!said || !std::regex_search(out, m, kLine)) return false;
    port_ = std::stoi(m[1]);
    return true;
  }
  // Waits until the history has been read (the summary no longer says loading).
  bool loaded(const std::vector<std::string>& headers = {}) {
    return eventually(
        [&] {
          const HttpReply r = http_get(port_, "/api/summary", headers);
          const auto j = r.json();
          return r.status == 200 && j.is_object() && j.contains("loading") && j["loading"] == false;
        },
        30s);
  }
  int port() const { return port_; }
  provtest::Process& process() { return *process_; }

 private:
  std::unique_ptr<provtest::Process> process_;
  int port_ = 0;
};

// Whether this build's provctl has the serve command (it is left out without libmicrohttpd).
inline bool provctl_has_serve() {
  provtest::RunOptions o;
  o.args = {"serve", "--help"};
  o.timeout = 30s;
  // Without the command, --help still succeeds (with the main help): look for its options.
  const provtest::RunResult r = provtest::run_program(provtest::program_path("provctl"), o);
  return r.exit_code == 0 && r.out.find("--token-file") != std::string::npos;
}

}  // namespace serve_e2e
