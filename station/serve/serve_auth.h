// Who may see the dashboard: the listen address, the token file, the constant-time token
// check, the Bearer header and the session cookie. Pure apart from read_token_file and
// new_session_id.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace provctl::serve {

inline constexpr const char* kSessionCookie = "provctl_session";
inline constexpr std::size_t kMaxSessions = 64;      // the oldest is dropped past this
inline constexpr std::size_t kMaxTokenBytes = 4096;  // a longer token file is refused

struct ListenAddress {
  std::string host;  // without brackets
  int port = 0;      // 0: any free port
  bool loopback = false;
};

// "ADDR:PORT" or "[IPV6]:PORT" (an IP address or "localhost"); nullopt with error set
// when malformed.
std::optional<ListenAddress> parse_listen(std::string_view text, std::string& error);
// 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(std::string_view host);

// Whether a Host header names this machine's loopback dashboard: 127.0.0.1, localhost or
// [::1] (or listen_host, the loopback address it listens on), each with or without a port.
// Any other name may be a page that rebinds its own name to 127.0.0.1 to read the records.
bool loopback_host_header(std::string_view host, std::string_view listen_host);

// The token in a token file's text: one line, surrounding blanks and the line end
// dropped. nullopt with error set when empty, on several lines or holding control bytes.
std::optional<std::string> token_from_text(std::string_view text, std::string& error);
// Reads the token file; refuses (Failure) one that is not a regular file, is open to group
// or others in any way, or holds no usable token.
std::string read_token_file(const std::string& path);

// Compares in time that depends on the lengths only, never on where the texts differ.
bool equal_constant_time(std::string_view a, std::string_view b);
// The token of "Bearer TOKEN" (scheme in any case); nullopt for anything else.
std::optional<std::string_view> bearer_token(std::string_view authorization);
// The value of the cookie name in a Cookie header; nullopt when absent.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name);
// 32 hexadecimal digits from the kernel's random source (Failure when it cannot be read).
std::string new_session_id();

// The session ids handed out by the login, newest last; shared by the server's threads.
class Sessions {
 public:
  void add(std::string id);
  bool valid(std::string_view id) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ids_;
};

}  // namespace provctl::serve
