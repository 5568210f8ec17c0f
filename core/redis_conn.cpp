#include "redis_conn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "build_profile.h"
#include "redis_sentinel.h"
#include "unique_fd.h"

namespace prov {

namespace {

char station_prefix[128] = "provctl:";

// Copies text into a fixed field. A text that does not fit leaves false: the caller must
// not use what was copied, since a cut host or password would reach the wrong peer.
bool copy_setting(char* out, std::size_t size, const char* text) noexcept {
  const std::size_t len = std::strlen(text);
  const std::size_t n = len < size ? len : size - 1;
  std::memcpy(out, text, n);
  out[n] = '\0';
  return len < size;
}

// strtol's rules (leading blanks, one sign, stop at the first non-digit, no digits: 0),
// narrowed to int without a range check, as the deployment documents it.
int setting_number(const char* name, int fallback) noexcept {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  return static_cast<int>(std::strtol(text, nullptr, 10));
}

// A reply's error text as the operator sees it: "no-reply" for a missing reply or text.
const char* reply_error_text(const redisReply* reply) noexcept {
  return reply != nullptr && reply->str != nullptr ? reply->str : "no-reply";
}

}  // namespace

// The connect of redisConnectWithTimeout (hiredis 1.2: IPv4 first, then IPv6; each
// address in turn, one passed over on EHOSTUNREACH; a non-blocking connect waited for up
// to timeout; the same error texts), made here because the library creates its socket
// without SOCK_CLOEXEC: macprov's recovery thread starts shell commands at any moment, and
// none of them may carry a connection off, not even one still connecting. The context
// is made on the connected socket; why (size bytes) says what failed otherwise.
RedisContextPtr redis_connect_close_on_exec(const char* host, int port, timeval timeout, char* why,
                                            std::size_t size) noexcept {
  char service[6];  // what the library makes of the port number, cut the same way
  std::snprintf(service, sizeof service, "%d", port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  int rv = ::getaddrinfo(host, service, &hints, &found);
  if (rv != 0) {
    hints.ai_family = AF_INET6;
    rv = ::getaddrinfo(host, service, &hints, &found);
  }
  if (rv != 0) {
    std::snprintf(why, size, "%s", ::gai_strerror(rv));
    return RedisContextPtr{};
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  const int wait_ms = static_cast<int>(timeout.tv_sec * 1000 + (timeout.tv_usec + 999) / 1000);
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd.valid()) continue;
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno == EHOSTUNREACH) continue;
      int error = errno;
      if (error == EINPROGRESS) {
        pollfd p{fd.get(), POLLOUT, 0};
        int n = 0;
        do {
          n = ::poll(&p, 1, wait_ms);
        } while (n < 0 && errno == EINTR);
        socklen_t len = sizeof error;
        if (n == 0) {
          error = ETIMEDOUT;
        } else if (n < 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
          error = errno;
        }
      }
      if (error != 0) {
        std::snprintf(why, size, "%s", std::strerror(error));
        return RedisContextPtr{};
      }
    }
    const int one = 1;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 || flags < 0 ||
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      std::snprintf(why, size, "%s", std::strerror(errno));
      return RedisContextPtr{};
    }
    RedisContextPtr c(redisConnectFd(fd.get()));
    if (!c) {
      std::snprintf(why, size, "unknown");
      return RedisContextPtr{};
    }
    (void)fd.release();  // the context owns it now
    return c;
  }
  std::snprintf(why, size, "Can't create socket: %s", std::strerror(errno));
  return RedisContextPtr{};
}

RedisContextPtr redis_connect_secured(const char* host, int port, const RedisTlsSettings& tls,
                                      timeval timeout, char* why, std::size_t size) noexcept {
  if (!tls.on) return redis_connect_close_on_exec(host, port, timeout, why, size);
  // The files are checked before anything goes on the wire.
  char reason[320];
  if (redis_tls_prepare(tls, reason, sizeof reason) != 0) {
    std::snprintf(why, size, "TLS: %s", reason);
    return RedisContextPtr{};
  }
  RedisContextPtr c = redis_connect_close_on_exec(host, port, timeout, why, size);
  if (!c) return c;
  if (redis_tls_handshake(c.get(), tls, host, port, timeout, reason, sizeof reason) != 0) {
    std::snprintf(why, size, "TLS: %s", reason);
    return RedisContextPtr{};
  }
  return c;
}

const char* redis_variant_prefix(RedisVariant variant) noexcept {
  if (variant == RedisVariant::station) return station_prefix;
  return variant == RedisVariant::lookup ? "[redis]" : "[redis-audit]";
}

void redis_set_station_prefix(const char* prefix) noexcept {
  if (prefix != nullptr) copy_setting(station_prefix, sizeof station_prefix, prefix);
}

RedisReplyPtr redis_command(redisContext* c, const char* format, ...) noexcept {
  if (c == nullptr) return RedisReplyPtr{};
  va_list ap;
  va_start(ap, format);
  void* reply = redisvCommand(c, format, ap);
  va_end(ap);
  return RedisReplyPtr(static_cast<redisReply*>(reply));
}

RedisSettings redis_read_settings(const BuildProfile& profile) noexcept {
  RedisSettings s{};
  // With sentinels the address is theirs to give: REDIS_HOST and REDIS_PORT are not read.
  s.sentinel = redis_read_sentinel_settings(profile);
  const bool direct = !s.sentinel.in_use;

  const char* host = direct ? std::getenv("REDIS_HOST") : "";
  if (host == nullptr) host = profile.redis_host_default != nullptr ? profile.redis_host_default : "";
  if (!copy_setting(s.host, sizeof s.host, host)) {
    s.too_long = true;
    s.too_long_variable = "REDIS_HOST";
  }

  s.port = direct ? setting_number("REDIS_PORT", profile.redis_port_default) : 0;
  s.db = setting_number("REDIS_DB", profile.redis_db_default);

  const char* password = std::getenv("REDIS_AUTH");
  if (password == nullptr || password[0] == '\0') {
    password = profile.redis_auth_default != nullptr ? profile.redis_auth_default : "";
  }
  if (!copy_setting(s.password, sizeof s.password, password)) {
    std::memset(s.password, 0, sizeof s.password);
    if (!s.too_long) {
      s.too_long = true;
      s.too_long_variable = "REDIS_AUTH";
    }
  }

  const char* user = std::getenv("REDIS_USER");
  if (user == nullptr || user[0] == '\0') {
    user = profile.redis_user_default != nullptr ? profile.redis_user_default : "";
  }
  if (!copy_setting(s.user, sizeof s.user, user)) {
    std::memset(s.user, 0, sizeof s.user);
    if (!s.too_long) {
      s.too_long = true;
      s.too_long_variable = "REDIS_USER";
    }
  }
  s.tls = redis_read_tls_settings(profile);
  return s;
}

RedisContextPtr redis_open(const RedisSettings& settings, RedisVariant variant,
                           const RedisAnnouncer* announce) noexcept {
  if (settings.sentinel.in_use) return redis_open_via_sentinels(settings, variant, announce);
  const char* prefix = redis_variant_prefix(variant);
  const bool report_ok = variant == RedisVariant::lookup;

  if (settings.too_long) {
    const char* variable = settings.too_long_variable != nullptr ? settings.too_long_variable : "REDIS_AUTH";
    const std::size_t limit = std::strcmp(variable, "REDIS_HOST") == 0   ? kRedisHostSize
                              : std::strcmp(variable, "REDIS_USER") == 0 ? kRedisUserSize
                                                                         : kRedisPasswordSize;
    std::fprintf(stderr, "%s connect error: %s is longer than %zu bytes\n", prefix, variable, limit - 1);
    return RedisContextPtr{};
  }

  char why[400];
  RedisContextPtr c(redis_connect_secured(settings.host, settings.port, settings.tls, kRedisConnectTimeout,
                                          why, sizeof why));
  if (!c) {
    // A TLS failure is its own line, "<prefix> TLS: <reason>".
    if (std::strncmp(why, "TLS: ", 5) == 0) {
      std::fprintf(stderr, "%s %s\n", prefix, why);
    } else {
      std::fprintf(stderr, "%s connect error: %s\n", prefix, why);
    }
    return RedisContextPtr{};
  }
  if (c->err != 0) {
    std::fprintf(stderr, "%s connect error: %s\n", prefix, c->errstr);
    return RedisContextPtr{};
  }
  // Without it a server that accepts and then stays silent would hold the station for
  // ever; with it such a command simply has no reply.
  if (redisSetTimeout(c.get(), kRedisCommandTimeout) != REDIS_OK) {
    std::fprintf(stderr, "%s connect error: %s\n", prefix, c->errstr);
    return RedisContextPtr{};
  }
  if (settings.password[0] != '\0') {
    RedisReplyPtr reply = settings.user[0] != '\0'
                              ? redis_command(c.get(), "AUTH %s %s", settings.user, settings.password)
                              : redis_command(c.get(), "AUTH %s", settings.password);
    if (!reply || reply->type == REDIS_REPLY_ERROR) {
      std::fprintf(stderr, "%s AUTH error: %s\n", prefix, reply_error_text(reply.get()));
      return RedisContextPtr{};
    }
    if (report_ok) std::fprintf(stderr, "%s AUTH ok\n", prefix);
  }

  if (settings.db >= 1) {
    RedisReplyPtr reply = redis_command(c.get(), "SELECT %d", settings.db);
    if (!reply || reply->type == REDIS_REPLY_ERROR) {
      std::fprintf(stderr, "%s SELECT %d error: %s\n", prefix, settings.db, reply_error_text(reply.get()));
      return RedisContextPtr{};
    }
    if (report_ok) std::fprintf(stderr, "%s SELECT %d ok\n", prefix, settings.db);
  }
  return c;
}

}  // namespace prov
