/*
 * Parses and checks the texts that decide who may use the dashboard: listen address, Host header,
 * token file, Authorization and Cookie headers. bearer_token and cookie_value return views into
 * the header they are given, so that text must outlive the result. read_token_file loads the file
 * and leaves the judgement of its contents to token_from_text. Sessions holds the shared state:
 * ids go in through add and are looked up by valid, both under its mutex.
 */
#include "serve_auth.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "platform/file_io.h"
#include "station.h"
#include "text/text_util.h"

namespace provctl::serve {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (is_blank(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Only a is folded to lower case, so b must already be lower case: "Bearer" matches "bearer", but
// not the other way round.
bool lower_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  const std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6) != 0;
  return false;
}

bool loopback_host_header(std::string_view host, std::string_view listen_host) {
  host = trim(host);
  // The port, when given: one to five digits after the last ':' that follows the name
  // ("[::1]:8080"; a bare IPv6 address is never a Host).
  std::string_view name = host;
  const std::size_t colon = host.rfind(':');
  // In a bracketed host a colon starts a port only right after ']'. The last colon of "[::1]"
  // follows another colon, so the whole text stays the name; in "[::1]:8080" it follows ']' and
  // 8080 is split off.
  if (colon != std::string_view::npos && (host.front() != '[' || host[colon - 1] == ']')) {
    const std::string_view port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (const char c : port) {
      if (c < '0' || c > '9') return false;
    }
    name = host.substr(0, colon);
  }
  if (name.empty()) return false;
  if (lower_equal(name, "localhost") || name == "127.0.0.1" || name == "[::1]") return true;
  if (listen_host.empty() || !is_loopback_host(listen_host)) return false;
  const bool v6 = listen_host.find(':') != std::string_view::npos;
  if (!v6) return name == listen_host;
  // listen_host carries no brackets but the header does: "::1" has 3 characters and "[::1]" has 5.
  // The comparison is textual, so another spelling of the same address fails.
  return name.size() == listen_host.size() + 2 && name.front() == '[' && name.back() == ']' &&
         name.substr(1, listen_host.size()) == listen_host;
}

std::optional<ListenAddress> parse_listen(std::string_view text, std::string& error) {
  ListenAddress a;
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = "expected [IPV6]:PORT";
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    // A second colon means an unbracketed IPv6 address, where "::1:80" does not show whether 80 is
    // a port, so it is refused.
    if (colon == std::string_view::npos || text.find(':') != colon) {
      error = "expected ADDRESS:PORT (an IPv6 address in brackets)";
      return std::nullopt;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) {
    error = "no address before the port";
    return std::nullopt;
  }
  const std::string h(host);
  in_addr v4{};
  in6_addr v6{};
  if (host != "localhost" && inet_pton(AF_INET, h.c_str(), &v4) != 1 &&
      inet_pton(AF_INET6, h.c_str(), &v6) != 1) {
    error = "the address must be an IP address or localhost";
    return std::nullopt;
  }
  if (port.empty() || port.size() > 5) {
    error = "the port must be a number from 0 to 65535";
    return std::nullopt;
  }
  // At most five digits reach this point, so p cannot exceed 99999 and the sum cannot overflow
  // before the range check. Port 0 passes.
  int p = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') {
      error = "the port must be a number from 0 to 65535";
      return std::nullopt;
    }
    p = p * 10 + (c - '0');
  }
  if (p > 65535) {
    error = "the port must be a number from 0 to 65535";
    return std::nullopt;
  }
  a.host = h;
  a.port = p;
  a.loopback = is_loopback_host(host);
  return a;
}

std::optional<std::string> token_from_text(std::string_view text, std::string& error) {
  const std::string_view t = trim(text);
  if (t.empty()) {
    error = "holds no token";
    return std::nullopt;
  }
  for (const char c : t) {
    if (c == '\n' || c == '\r') {
      error = "holds more than one line (the token is one line)";
      return std::nullopt;
    }
    if (prov::has_control_char(std::string_view(&c, 1))) {
      error = "holds a control character";
      return std::nullopt;
    }
  }
  return std::string(t);
}

std::string read_token_file(const std::string& path) {
  const prov::PrivateText file = prov::read_private_file(path.c_str(), kMaxTokenBytes, true);
  const auto cannot_read = [&] {
    return Failure("cannot read token file " + path + ": " + std::strerror(file.facts.error_number));
  };
  switch (file.facts.error) {
    case prov::PrivateFileError::none:
      break;
    case prov::PrivateFileError::cannot_open:
    case prov::PrivateFileError::cannot_stat:
    case prov::PrivateFileError::cannot_read:
      throw cannot_read();
    case prov::PrivateFileError::directory:
    case prov::PrivateFileError::not_regular:
      throw Failure("token file " + path + " is not a regular file");
    case prov::PrivateFileError::open_to_others:
      throw Failure("token file " + path + " is open to group or others (chmod 600 " + path + ")");
    case prov::PrivateFileError::too_big:
      throw Failure("token file " + path + " is too long for a token");
  }
  std::string why;
  // token_from_text returns a copy, so the token does not depend on file staying alive.
  std::optional<std::string> token = token_from_text(file.text(), why);
  if (!token) throw Failure("token file " + path + " " + why);
  return *token;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  // Every byte of the longer text is looked at, whatever the shorter one holds.
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  // Differing lengths set diff at the start, since missing bytes are read as 0: without this, "a"
  // and "a" followed by a zero byte would compare equal.
  unsigned diff = a.size() == b.size() ? 0U : 1U;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

std::optional<std::string_view> bearer_token(std::string_view authorization) {
  const std::string_view a = trim(authorization);
  const std::size_t space = a.find(' ');
  // The scheme must end at a space, and further blanks are trimmed: "Bearer   abc" yields "abc".
  // The scheme alone has no space left after trimming and yields nullopt.
  if (space == std::string_view::npos || !lower_equal(a.substr(0, space), "bearer")) return std::nullopt;
  const std::string_view token = trim(a.substr(space + 1));
  if (token.empty()) return std::nullopt;
  return token;
}

std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const std::size_t semi = header.find(';');
    const std::string_view pair = trim(header.substr(0, semi));
    // Splitting at the first '=' keeps later ones in the value: "k=ab==" gives "ab==". The name is
    // compared case-sensitively, and the first cookie that matches wins.
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && trim(pair.substr(0, eq)) == name) return trim(pair.substr(eq + 1));
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

std::string new_session_id() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may be interrupted or return fewer bytes than asked, so the loop retries on EINTR
    // and continues at offset got until all 16 bytes are filled.
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Failure(std::string("cannot read the kernel's random source: ") + std::strerror(errno));
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (const unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  return id;
}

void Sessions::add(std::string id) {
  const std::lock_guard<std::mutex> lock(mu_);
  // Ids are appended, so the front is the oldest; dropping it before the push keeps the list at 64
  // at most, and the 65th id pushes out the first.
  if (ids_.size() >= kMaxSessions) ids_.erase(ids_.begin());
  ids_.push_back(std::move(id));
}

bool Sessions::valid(std::string_view id) const {
  const std::lock_guard<std::mutex> lock(mu_);
  // The comparison stands left of ||, so it runs even after a match; the other order would skip
  // the remaining ids.
  bool found = false;
  // Each id is compared in full, so the time does not tell which one came close.
  for (const auto& known : ids_) found = equal_constant_time(known, id) || found;
  return found;
}

}  // namespace provctl::serve
