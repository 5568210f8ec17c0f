#include "mapping/redis_sentinel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text/text_util.h"

namespace prov {

namespace {

constexpr std::size_t kNodeTextSize = kSentinelHostSize + 8;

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

// One sentinel asked: its connection, ready with out filled, or failed with the reason
// it gave nothing.
RedisConnection ask_one(const RedisNodeAddr& sentinel, const char* master_name, const MappingSettings& login,
                        RedisNodeAddr* out) noexcept {
  RedisConnection c = redis_connect_secured(sentinel.host, sentinel.port, login.tls, kSentinelTimeout);
  if (!c) return c;
  // Each command to a sentinel, its whole reply included, within kSentinelTimeout.
  if (redis_bound_replies(c.get(), kBoardReplyLimits, kSentinelTimeout) != 0) {
    c.fail(kRedisErrConnect, "%s", c->errstr);
    return c;
  }
  // Sentinels that can re-point every board at another server are themselves behind the
  // group's password (as the operation's user when one is set); a sentinel that refuses
  // it is skipped like one that is down.
  if (login.password[0] != '\0' && redis_auth(c, login) != 0) return c;
  RedisReplyPtr reply = redis_command(c.get(), "SENTINEL get-master-addr-by-name %s", master_name);
  if (!reply) {
    c.fail(kRedisErrSentinel, "%s", c->err != 0 ? c->errstr : "no-reply");
  } else if (reply->type == REDIS_REPLY_ERROR) {
    char text[kRedisErrorSize];
    redis_reply_text(reply.get(), text, sizeof text);
    c.fail(kRedisErrSentinel, "%s", text);
  } else if (reply->type == REDIS_REPLY_NIL) {
    c.fail(kRedisErrSentinel, "master %s unknown", master_name);
  } else if (!take_master_addr(reply.get(), out)) {
    c.fail(kRedisErrSentinel, "answer is not an address");
  }
  return c;
}

}  // namespace

void RedisSentinelObserver::sentinel_skipped(const char* /*sentinel*/, const RedisError& /*why*/) noexcept {}

int redis_sentinel_master(const MappingSettings& settings, std::size_t first, RedisSentinelObserver* observer,
                          RedisNodeAddr* out, std::size_t* via) noexcept {
  const SentinelSettings& sentinels = settings.sentinel;
  for (std::size_t i = first; i < sentinels.count; ++i) {
    const RedisConnection asked = ask_one(sentinels.sentinels[i], sentinels.master_name, settings, out);
    if (asked) {
      if (via != nullptr) *via = i;
      return 0;
    }
    if (observer != nullptr) {
      char name[kNodeTextSize];
      format_node_addr(sentinels.sentinels[i], name, sizeof name);
      observer->sentinel_skipped(name, asked);
    }
  }
  return -1;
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

}  // namespace prov
