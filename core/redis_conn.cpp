#include "redis_conn.h"

#include <fcntl.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "build_profile.h"
#include "redis_sentinel.h"

namespace prov {

namespace {

const char* variant_prefix(RedisVariant variant) noexcept {
  return variant == RedisVariant::lookup ? "[redis]" : "[redis-audit]";
}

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

RedisReplyPtr redis_command(redisContext* c, const char* format, ...) noexcept {
  if (c == nullptr) return RedisReplyPtr{};
  va_list ap;
  va_start(ap, format);
  void* reply = redisvCommand(c, format, ap);
  va_end(ap);
  return RedisReplyPtr(static_cast<redisReply*>(reply));
}

RedisSettings redis_read_settings() noexcept {
  const BuildProfile& profile = build_profile();
  RedisSettings s{};
  // With sentinels the address is theirs to give: REDIS_HOST and REDIS_PORT are not read.
  s.sentinel = redis_read_sentinel_settings();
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
  return s;
}

RedisContextPtr redis_open(const RedisSettings& settings, RedisVariant variant,
                           const RedisAnnouncer* announce) noexcept {
  if (settings.sentinel.in_use) return redis_open_via_sentinels(settings, variant, announce);
  const char* prefix = variant_prefix(variant);
  const bool report_ok = variant == RedisVariant::lookup;

  if (settings.too_long) {
    const bool host =
        settings.too_long_variable != nullptr && std::strcmp(settings.too_long_variable, "REDIS_HOST") == 0;
    std::fprintf(stderr, "%s connect error: %s is longer than %zu bytes\n", prefix,
                 host ? "REDIS_HOST" : "REDIS_AUTH", (host ? kRedisHostSize : kRedisPasswordSize) - 1);
    return RedisContextPtr{};
  }

  RedisContextPtr c(redisConnectWithTimeout(settings.host, settings.port, kRedisConnectTimeout));
  if (!c) {
    std::fprintf(stderr, "%s connect error: %s\n", prefix, "unknown");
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
  // macprov's recovery thread starts shell commands at any moment: they must not carry
  // this connection off with them.
  if (c->fd >= 0) ::fcntl(c->fd, F_SETFD, ::fcntl(c->fd, F_GETFD) | FD_CLOEXEC);

  if (settings.password[0] != '\0') {
    RedisReplyPtr reply = redis_command(c.get(), "AUTH %s", settings.password);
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
