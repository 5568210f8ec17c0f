#include "mapping/audit_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "mapping/mapping_client.h"
#include "mapping/mapping_service.h"
#include "mapping/redis_conn.h"
#include "mapping/redis_open.h"
#include "mapping/redis_sentinel.h"

namespace prov {

namespace {

constexpr const char* kPrefix = "[redis-audit]";

// The server's clock in seconds, or 0 when TIME gave nothing usable (after its line).
long long server_seconds(MappingService& service) noexcept {
  RedisReplyPtr reply = service.time();
  if (reply && reply->type == REDIS_REPLY_ARRAY && reply->elements > 1 && reply->element[0] != nullptr &&
      reply->element[0]->str != nullptr) {
    return std::strtoll(reply->element[0]->str, nullptr, 10);
  }
  std::fprintf(stderr, "[redis-audit] TIME failed, fallback to local time\n");
  return 0;
}

// The record, stamped with the server's time (or the board's).
void make_record(MappingService& service, const char* batch, const char* mac, const char* note,
                 char (&record)[kAuditRecordSize]) noexcept {
  char ts[kAuditTimestampSize];
  const long long seconds = server_seconds(service);
  // A server clock that cannot be shown (0 or less, or past the calendar's range) gives
  // way to the board's clock, silently as for a zero.
  if (seconds <= 0 || seconds > std::numeric_limits<std::time_t>::max() ||
      format_cst_timestamp(static_cast<std::time_t>(seconds), ts) != 0) {
    format_cst_timestamp(std::time(nullptr), ts);
  }
  build_audit_record(ts, batch, mac, note, record);
}

// The batch's own list: key ":" batch, cut to kAuditKeySize - 1 bytes (a long batch
// number is cut there, as the list's name can hold no more).
void batch_list_key(const char* key, const BatchText& batch, char (&out)[kAuditKeySize]) noexcept {
  std::size_t n = 0;
  for (const std::string_view part :
       {std::string_view(key), std::string_view(":"), std::string_view(batch.c_str())}) {
    const std::size_t take = std::min(part.size(), sizeof out - 1 - n);
    std::memcpy(out + n, part.data(), take);
    n += take;
  }
  out[n] = '\0';
}

enum class Pushed { accepted, refused, no_reply };

// One push of the record; after its failure line when not accepted.
Pushed push_record(MappingService& service, const char* key, const char* record) noexcept {
  RedisReplyPtr reply = service.lpush(key, record);
  if (!reply || reply->type == REDIS_REPLY_ERROR) {
    char text[kRedisErrorSize];
    redis_reply_text(reply.get(), text, sizeof text);
    std::fprintf(stderr, "[redis-audit] LPUSH %s failed: %s\n", key, text);
    return reply ? Pushed::refused : Pushed::no_reply;
  }
  return Pushed::accepted;
}

bool same_addr(const RedisNodeAddr& a, const RedisNodeAddr& b) noexcept {
  return a.port == b.port && std::strcmp(a.host, b.host) == 0;
}

// The audit's lines of an opening: the usual ones, the servers the sentinels name without
// the login, and where the opening ended up (the last address named: the master kept).
class AuditLines final : public RedisOpenLines {
 public:
  explicit AuditLines(const MappingSettings& settings, RedisNodeAddr* at = nullptr) noexcept
      : RedisOpenLines(kPrefix, settings, {false, true}), at_(at) {}
  static void print_announcement(const char* host, int port, const char* via) noexcept {
    std::fprintf(stderr, "%s connect host=%s port=%d via sentinel %s\n", kPrefix, host, port, via);
  }
  void master_named(const char* host, int port, const char* via) noexcept override {
    if (at_ != nullptr) {
      std::snprintf(at_->host, sizeof at_->host, "%s", host);
      at_->port = port;
    }
    print_announcement(host, port, via);
  }

 private:
  RedisNodeAddr* at_;
};

// The board's route: the sentinel client's own opening first, then one question to the
// sentinels per round and a direct opening of the master they name.
class SentinelAuditRoute final : public AuditRoute {
 public:
  explicit SentinelAuditRoute(const MappingSettings& settings) noexcept : settings_(settings) {}

  std::unique_ptr<MappingService> open_first(RedisNodeAddr* at) noexcept override {
    // The opening announces every address it tries; the last one is the master it kept.
    AuditLines lines(settings_, at);
    RedisConnection c = redis_open(settings_, kBoardReplyLimits, &lines);
    if (!c) {
      lines.failure(c);
      return nullptr;
    }
    return std::make_unique<HiredisMappingService>(c.take(), false);
  }

  bool named_master(RedisNodeAddr* out) noexcept override {
    AuditLines lines(settings_);
    return redis_sentinel_master(settings_, 0, &lines, out, &via_) == 0;
  }

  std::unique_ptr<MappingService> open(const RedisNodeAddr& addr) noexcept override {
    char via_text[kSentinelHostSize + 8];
    format_node_addr(settings_.sentinel.sentinels[via_], via_text, sizeof via_text);
    AuditLines::print_announcement(addr.host, addr.port, via_text);
    AuditLines lines(settings_);
    RedisConnection c = redis_open_at(settings_, addr.host, addr.port, kBoardReplyLimits, &lines);
    if (!c) {
      lines.failure(c);
      return nullptr;
    }
    const char* role = nullptr;
    if (!redis_is_master(c.get(), &role)) {
      std::fprintf(stderr, "%s %s:%d is no master (role %s): asking the sentinels again\n", kPrefix,
                   addr.host, addr.port, role);
      return nullptr;
    }
    return std::make_unique<HiredisMappingService>(c.take(), false);
  }

  void pause_ms(int ms) noexcept override {
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }

  long long now_ms() noexcept override {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  }

 private:
  const MappingSettings& settings_;
  std::size_t via_ = 0;
};

// One record on its way: the master it is on now, and how far it got there.
class Delivery {
 public:
  Delivery(const char* key, const BatchText& batch, const MacText& mac, const char* note) noexcept
      : key_(key), batch_(batch.c_str()), mac_(mac.c_str()), note_(note) {
    batch_list_key(key, batch, batch_key_);
  }

  // The connection for the next attempt (null: none could be opened), on master at.
  void use(std::unique_ptr<MappingService> service, const RedisNodeAddr& at) noexcept {
    service_ = std::move(service);
    at_ = at;
    on_global_ = on_batch_ = false;
  }
  bool alive() const noexcept { return service_ != nullptr; }
  const RedisNodeAddr& at() const noexcept { return at_; }
  bool confirmed() const noexcept { return confirmed_; }
  bool ever_pushed() const noexcept { return ever_pushed_; }
  bool warned() const noexcept { return warned_; }

  // Pushes what this master does not hold yet, then WAITs for a replica.
  void attempt() noexcept {
    if (!service_) return;
    // The text is made once: every master gets the same record.
    if (!made_) {
      make_record(*service_, batch_, mac_, note_, record_);
      made_ = true;
    }
    if (!push_missing()) return;
    RedisReplyPtr reply = service_->wait(kAuditReplicas, kAuditReplicaWaitMs);
    if (!reply) {
      service_.reset();
      return;
    }
    if (reply->type == REDIS_REPLY_INTEGER && reply->integer >= kAuditReplicas) {
      confirmed_ = true;
      return;
    }
    if (!warned_) {
      std::fprintf(stderr, "[redis-audit] record not yet on a replica\n");
      warned_ = true;
    }
  }

 private:
  // The global push, then the batch's; a list that took the record is not pushed again on
  // the same master. False unless both hold it.
  bool push_missing() noexcept {
    for (auto [key, done] : {std::pair<const char*, bool*>{key_, &on_global_}, {batch_key_, &on_batch_}}) {
      if (*done) continue;
      const Pushed p = push_record(*service_, key, record_);
      if (p == Pushed::no_reply) service_.reset();
      if (p != Pushed::accepted) return false;
      *done = true;
    }
    ever_pushed_ = true;
    return true;
  }

  const char* key_;
  const char* batch_;
  const char* mac_;
  const char* note_;
  char batch_key_[kAuditKeySize];
  char record_[kAuditRecordSize] = {};
  bool made_ = false;
  std::unique_ptr<MappingService> service_;
  RedisNodeAddr at_{};
  bool on_global_ = false;
  bool on_batch_ = false;
  bool ever_pushed_ = false;
  bool confirmed_ = false;
  bool warned_ = false;
};

}  // namespace

AuditStep audit_next_step(bool connection_alive, const RedisNodeAddr& current,
                          const RedisNodeAddr& named) noexcept {
  return connection_alive && same_addr(current, named) ? AuditStep::stay : AuditStep::move;
}

int deliver_audit_record(AuditRoute& route, const char* key, const BatchText& batch, const MacText& mac,
                         const char* note) noexcept {
  Delivery d(key, batch, mac, note);
  RedisNodeAddr at{};
  {
    std::unique_ptr<MappingService> first = route.open_first(&at);
    d.use(std::move(first), at);
  }
  d.attempt();
  if (d.confirmed()) return 0;

  const long long deadline = route.now_ms() + kAuditConfirmMs;
  while (!d.confirmed() && route.now_ms() + kAuditRetryPauseMs < deadline) {
    route.pause_ms(kAuditRetryPauseMs);
    RedisNodeAddr named{};
    if (!route.named_master(&named)) continue;
    if (audit_next_step(d.alive(), d.at(), named) == AuditStep::move) {
      std::unique_ptr<MappingService> next = route.open(named);
      d.use(std::move(next), named);
    }
    d.attempt();
  }
  if (!d.confirmed()) std::fprintf(stderr, "[redis-audit] record not confirmed on a replica\n");
  return d.ever_pushed() ? 0 : -1;
}

std::unique_ptr<AuditRoute> sentinel_audit_route(const MappingSettings& settings) noexcept {
  return std::make_unique<SentinelAuditRoute>(settings);
}

std::unique_ptr<MappingService> MappingClient::open_audit() noexcept {
  AuditLines lines(settings_);
  RedisConnection c = redis_open(settings_, kBoardReplyLimits, &lines);
  if (!c) {
    lines.failure(c);
    return nullptr;
  }
  return std::make_unique<HiredisMappingService>(c.take(), false);
}

std::unique_ptr<AuditRoute> MappingClient::open_audit_route() noexcept {
  if (!settings_.sentinel.in_use || settings_.sentinel.error != nullptr) return nullptr;
  return sentinel_audit_route(settings_);
}

int MappingClient::audit_log(const BatchText& batch, const MacText& mac, const char* note) noexcept {
  if (batch.c_str()[0] == '\0' || mac.c_str()[0] == '\0') return -1;
  const char* key = settings_.audit_key;
  if (std::unique_ptr<AuditRoute> route = open_audit_route()) {
    if (deliver_audit_record(*route, key, batch, mac, note) != 0) return -1;
  } else {
    const std::unique_ptr<MappingService> service = open_audit();
    if (!service) return -1;
    if (push_audit_record(*service, key, batch, mac, note) != 0) return -1;
  }
  std::fprintf(stderr, "[redis-audit] logged: %s | %s\n", batch.c_str(), mac.c_str());
  return 0;
}

int push_audit_record(MappingService& service, const char* key, const BatchText& batch, const MacText& mac,
                      const char* note) noexcept {
  char record[kAuditRecordSize];
  make_record(service, batch.c_str(), mac.c_str(), note, record);
  if (push_record(service, key, record) != Pushed::accepted) return -1;
  char batch_key[kAuditKeySize];
  batch_list_key(key, batch, batch_key);
  return push_record(service, batch_key, record) == Pushed::accepted ? 0 : -1;
}

}  // namespace prov
