// A scripted mapping service that misbehaves on purpose: it listens on a free loopback
// port, prints "port N" on standard output, and answers each command (by its name, the
// first argument, case-blind) with the action its rule names. Used by the hostile-peer
// tests and the benchmark; it runs until it is killed.
//
//   hostile-resp-server [--port N] RULE...     RULE is NAME=ACTION, or *=ACTION for the rest
//
// Actions:
//   ok               +OK
//   resp:TEXT        TEXT as it is, with \r, \n and \\ written as escapes
//   bulk:N           a string of N bytes, sent as fast as the client reads
//   trickle:MS:TEXT  TEXT (escapes as for resp:) one byte every MS milliseconds
//   array:N          an array of N integers
//   nest:N           N arrays, each the one element of the one around it, around an integer
//   line:N           a status line of N bytes that never ends, then silence
//   pushes:MS        a RESP3 push message at once and then every MS milliseconds, never
//                    the reply, until the client goes
//   close            the connection closed at once
//   silent           no answer at all
// Commands without a rule get +OK.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

std::map<std::string, std::string> rules;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return s;
}

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char e = text[++i];
      out.push_back(e == 'r' ? '\r' : e == 'n' ? '\n' : e);
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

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
bool send_all(int fd, const std::string& s) {
  return send_all(fd, s.data(), s.size());
}

// A header such as "$5\r\n", built by appending (g++ 12 warns falsely on "text" + string&&).
std::string header(char type, unsigned long long n) {
  std::string s(1, type);
  s += std::to_string(n);
  s += "\r\n";
  return s;
}

// Repeats unit count times, in large writes.
bool send_repeated(int fd, const std::string& unit, unsigned long long count) {
  std::string block;
  const unsigned long long per_block = unit.size() >= 65536 ? 1 : 65536 / unit.size();
  for (unsigned long long i = 0; i < per_block; ++i) block += unit;
  while (count >= per_block) {
    if (!send_all(fd, block)) return false;
    count -= per_block;
  }
  return send_all(fd, block.data(), static_cast<std::size_t>(count * unit.size()));
}

void hold(int fd) {
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

// false: the connection is done with.
bool act(int fd, const std::string& action) {
  const auto colon = action.find(':');
  const std::string verb = action.substr(0, colon);
  const std::string arg = colon == std::string::npos ? "" : action.substr(colon + 1);
  if (verb == "ok") return send_all(fd, "+OK\r\n");
  if (verb == "resp") return send_all(fd, unescape(arg));
  if (verb == "bulk") {
    const unsigned long long n = std::strtoull(arg.c_str(), nullptr, 10);
    return send_all(fd, header('$', n)) && send_repeated(fd, "x", n) && send_all(fd, "\r\n");
  }
  if (verb == "trickle") {
    const auto sep = arg.find(':');
    const long ms = std::strtol(arg.substr(0, sep).c_str(), nullptr, 10);
    const std::string text = unescape(arg.substr(sep + 1));
    for (const char c : text) {
      if (!send_all(fd, &c, 1)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    return true;
  }
  if (verb == "array") {
    const unsigned long long n = std::strtoull(arg.c_str(), nullptr, 10);
    return send_all(fd, header('*', n)) && send_repeated(fd, ":1\r\n", n);
  }
  if (verb == "nest") {
    const unsigned long long n = std::strtoull(arg.c_str(), nullptr, 10);
    return send_repeated(fd, "*1\r\n", n) && send_all(fd, ":1\r\n");
  }
  if (verb == "line") {
    const unsigned long long n = std::strtoull(arg.c_str(), nullptr, 10);
    if (send_all(fd, "+") && send_repeated(fd, "x", n)) hold(fd);
    return false;
  }
  if (verb == "pushes") {
    const long ms = std::strtol(arg.c_str(), nullptr, 10);
    while (send_all(fd, ">3\r\n$7\r\nmessage\r\n$4\r\nnews\r\n$5\r\nhello\r\n")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    return false;
  }
  if (verb == "close") return false;
  if (verb == "silent") {
    hold(fd);
    return false;
  }
  std::string error = "-ERR unknown action ";
  error += verb;
  error += "\r\n";
  return send_all(fd, error);
}

// Reads one command in the client's form (an array of strings) from buf; its name, or ""
// while it is not whole yet.
std::string take_command(std::string& buf) {
  if (buf.empty() || buf[0] != '*') {
    buf.clear();
    return "";
  }
  std::size_t pos = buf.find("\r\n");
  if (pos == std::string::npos) return "";
  const long argc = std::strtol(buf.c_str() + 1, nullptr, 10);
  pos += 2;
  std::string name;
  for (long i = 0; i < argc; ++i) {
    if (pos >= buf.size() || buf[pos] != '$') return "";
    const std::size_t end = buf.find("\r\n", pos);
    if (end == std::string::npos) return "";
    const std::size_t len = std::strtoul(buf.c_str() + pos + 1, nullptr, 10);
    if (end + 2 + len + 2 > buf.size()) return "";
    if (i == 0) name = buf.substr(end + 2, len);
    pos = end + 2 + len + 2;
  }
  buf.erase(0, pos);
  return name.empty() ? "?" : name;
}

void serve(int fd) {
  std::string buf;
  char chunk[65536];
  for (;;) {
    std::string name;
    while ((name = take_command(buf)).empty()) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    auto rule = rules.find(upper(name));
    if (rule == rules.end()) rule = rules.find("*");
    if (!act(fd, rule != rules.end() ? rule->second : "ok")) break;
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
      continue;
    }
    const auto eq = a.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "hostile-resp-server: a rule is NAME=ACTION: %s\n", a.c_str());
      return 2;
    }
    rules[upper(a.substr(0, eq))] = a.substr(eq + 1);
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("hostile-resp-server");
    return 1;
  }
  std::printf("port %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serve, fd).detach();
  }
}
