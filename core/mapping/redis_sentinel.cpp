#include "mapping/redis_sentinel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "text/text_util.h"

namespace prov {

namespace {

constexpr std::size_t kNodeTextSize = kSentinelHostSize + 8;

void sleep_ms(int ms) noexcept {
  timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// The sentinel's answer: an array of host and port texts. false when it is anything else.
bool take_master_addr(const redisReply* reply, RedisNodeAddr* out) noexcept {
  if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) return false;
  const redisReply* host = reply->element[0];
  const redisReply* port = reply->element[1];
  if (host == nullptr || port == nullptr || host->type != REDIS_REPLY_STRING ||
      port->type != REDIS_REPLY_STRING || host->str == nullptr || port->str == nullptr || host->len == 0 ||
      host->len >= kSentinelHostSize) {
    return false;
  }
  char* end = nullptr;
  const long p = std::strtol(port->str, &end, 10);
  if (end == port->str || *end != '\0' || p < 1 || p > 65535) return false;
  std::memcpy(out->host, host->str, host->len);
  out->host[host->len] = '\0';
  out->port = static_cast<int>(p);
  return true;
}

// One sentinel asked. nullptr with out filled, or the reason it gave nothing.
const char* ask_one(const RedisNodeAddr& sentinel, const char* master_name, const RedisSettings& login,
                    RedisNodeAddr* out, char* why, std::size_t why_size) noexcept {
  RedisContextPtr c(
      redis_connect_secured(sentinel.host, sentinel.port, login.tls, kSentinelTimeout, why, why_size));
  if (!c) return why;
  // Each command to a sentinel, its whole reply included, within kSentinelTimeout.
  if (redis_bound_replies(c.get(), kBoardReplyLimits, kSentinelTimeout) != 0) {
    std::snprintf(why, why_size, "%s", c->errstr);
    return why;
  }
  // Sentinels that can re-point every board at another server are themselves behind the
  // group's password (as the operation's user when one is set); a sentinel that refuses
  // it is skipped like one that is down.
  if (login.password[0] != '\0') {
    RedisReplyPtr auth = login.user[0] != '\0'
                             ? redis_command(c.get(), "AUTH %s %s", login.user, login.password)
                             : redis_command(c.get(), "AUTH %s", login.password);
    if (!auth || auth->type == REDIS_REPLY_ERROR) {
      std::snprintf(why, why_size, "AUTH error: %s", auth && auth->str != nullptr ? auth->str : "no-reply");
      return why;
    }
  }
  RedisReplyPtr reply = redis_command(c.get(), "SENTINEL get-master-addr-by-name %s", master_name);
  if (!reply) {
    std::snprintf(why, why_size, "%s", c->err != 0 ? c->errstr : "no-reply");
    return why;
  }
  if (reply->type == REDIS_REPLY_ERROR) {
    std::snprintf(why, why_size, "%s", reply->str != nullptr ? reply->str : "no-reply");
    return why;
  }
  if (reply->type == REDIS_REPLY_NIL) {
    std::snprintf(why, why_size, "master %s unknown", master_name);
    return why;
  }
  if (!take_master_addr(reply.get(), out)) return "answer is not an address";
  return nullptr;
}

void print_default_announcement(const char* prefix, const char* host, int port, const char* via,
                                const char* login) noexcept {
  std::fprintf(stderr, "%s connect host=%s port=%d via sentinel %s%s\n", prefix, host, port, via, login);
}

bool same_addr(const RedisNodeAddr& a, const RedisNodeAddr& b) noexcept {
  return a.port == b.port && std::strcmp(a.host, b.host) == 0;
}

// Asks the sentinels from index first on, in order; 0 with out and *via (an index into
// the whole list) filled, -1 when none of them answered.
int ask_from(const SentinelSettings& settings, const RedisSettings& login, std::size_t first,
             const char* prefix, RedisNodeAddr* out, std::size_t* via) noexcept {
  for (std::size_t i = first; i < settings.count; ++i) {
    char why[400];
    const char* failed = ask_one(settings.sentinels[i], settings.master_name, login, out, why, sizeof why);
    if (failed == nullptr) {
      *via = i;
      return 0;
    }
    char name[kNodeTextSize];
    format_node_addr(settings.sentinels[i], name, sizeof name);
    std::fprintf(stderr, "%s sentinel %s skipped: %s\n", prefix, name, failed);
  }
  return -1;
}

}  // namespace

int redis_sentinel_master(const RedisSettings& settings, const char* prefix, RedisNodeAddr* out,
                          std::size_t* via) noexcept {
  std::size_t index = 0;
  if (ask_from(settings.sentinel, settings, 0, prefix, out, &index) != 0) return -1;
  if (via != nullptr) *via = index;
  return 0;
}

bool redis_is_master(redisContext* c, const char** role) noexcept {
  RedisReplyPtr reply = redis_command(c, "ROLE");
  const char* given = "no-reply";
  bool master = false;
  if (reply && reply->type == REDIS_REPLY_ARRAY && reply->elements >= 1 && reply->element[0] != nullptr &&
      reply->element[0]->str != nullptr) {
    const char* text = reply->element[0]->str;
    master = std::strcmp(text, "master") == 0;
    // The texts Redis can give, as constants: the reply goes before the caller prints.
    given = master                               ? "master"
            : std::strcmp(text, "slave") == 0    ? "slave"
            : std::strcmp(text, "sentinel") == 0 ? "sentinel"
                                                 : "other";
  } else if (reply && reply->type == REDIS_REPLY_ERROR) {
    given = "error";
  }
  if (role != nullptr) *role = given;
  return master;
}

int redis_replicas(redisContext* c, RedisReplicaState* out, std::size_t max) noexcept {
  RedisReplyPtr reply = redis_command(c, "INFO replication");
  if (!reply || (reply->type != REDIS_REPLY_STRING && reply->type != REDIS_REPLY_VERB) ||
      reply->str == nullptr) {
    return -1;
  }
  return static_cast<int>(parse_replication_info(reply->str, out, max));
}

RedisContextPtr redis_open_via_sentinels(const RedisSettings& settings, RedisVariant variant,
                                         const RedisAnnouncer* announce) noexcept {
  const char* prefix = redis_variant_prefix(variant);
  const SentinelSettings& sentinel = settings.sentinel;
  if (sentinel.error != nullptr) {
    std::fprintf(stderr, "%s connect error: REDIS_SENTINELS: %s\n", prefix, sentinel.error);
    return RedisContextPtr{};
  }

  bool any_answer = false;
  for (int round = 0; round < kSentinelRounds; ++round) {
    if (round > 0) sleep_ms(kSentinelRoundPauseMs);
    // Each round walks the list once; an address already found wanting in this round is
    // not tried twice.
    RedisNodeAddr tried[kMaxSentinels];
    std::size_t tried_count = 0;
    std::size_t next = 0;
    while (next < sentinel.count) {
      RedisNodeAddr master{};
      std::size_t via = 0;
      if (ask_from(sentinel, settings, next, prefix, &master, &via) != 0) break;
      next = via + 1;
      any_answer = true;

      bool seen = false;
      for (std::size_t t = 0; t < tried_count; ++t) seen = seen || same_addr(tried[t], master);
      if (seen) continue;
      tried[tried_count++] = master;

      char via_text[kNodeTextSize];
      format_node_addr(sentinel.sentinels[via], via_text, sizeof via_text);
      // The host is the sentinel's text: it reaches the log only escaped.
      char shown[kSentinelHostSize * 4];
      escape_for_log(master.host, shown, sizeof shown);
      if (announce != nullptr && announce->print != nullptr) {
        announce->print(announce->arg, shown, master.port, via_text);
      } else {
        char login[kRedisUserSize * 4 + 16];
        redis_login_suffix(settings, login, sizeof login);
        print_default_announcement(prefix, shown, master.port, via_text, login);
      }

      RedisSettings direct = settings;
      direct.sentinel.in_use = false;
      std::snprintf(direct.host, sizeof direct.host, "%s", master.host);
      direct.port = master.port;
      RedisContextPtr c = redis_open(direct, variant);
      if (!c) continue;
      const char* role = nullptr;
      if (redis_is_master(c.get(), &role)) return c;
      std::fprintf(stderr, "%s %s:%d is no master (role %s): asking the sentinels again\n", prefix, shown,
                   master.port, role);
    }
  }
  if (!any_answer) {
    std::fprintf(stderr, "%s connect error: no sentinel answered for master %s\n", prefix,
                 sentinel.master_name);
  } else {
    std::fprintf(stderr, "%s connect error: no master confirmed for %s after %d rounds\n", prefix,
                 sentinel.master_name, kSentinelRounds);
  }
  return RedisContextPtr{};
}

}  // namespace prov
