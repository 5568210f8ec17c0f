#include "mapping/mac_lookup.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "mapping/mapping_client.h"
#include "mapping/mapping_service.h"
#include "mapping/redis_conn.h"
#include "mapping/redis_open.h"
#include "text/mac_text.h"
#include "text/text_util.h"

namespace prov {

namespace {

// The login's part of a connect line: " tls", " user=NAME", both or nothing, so that a
// plain connection as the default user keeps its line as it always was.
struct LoginSuffix {
  char text[kRedisUserSize * 4 + 16];
  explicit LoginSuffix(const MappingSettings& s) noexcept { redis_login_suffix(s, text, sizeof text); }
};

void print_connect_line(const MappingSettings& s, const char* pool, const char* batch) noexcept {
  std::fprintf(stderr, "[redis] connect host=%s port=%d db=%d pool=%s batch=%s%s\n", s.host, s.port, s.db,
               pool, batch, LoginSuffix(s).text);
}

// The connect line of a lookup: at once for a direct connection; through the sentinels,
// for each address they name, with the sentinel that named it. The other lines of the
// opening are the usual ones, "AUTH ok" and "SELECT N ok" included.
struct ConnectLine {
  const MappingSettings* settings;
  const char* pool;
  const char* batch;

  class Lines final : public RedisOpenLines {
   public:
    explicit Lines(const ConnectLine& line) noexcept
        : RedisOpenLines("[redis]", *line.settings, {true, true}), line_(line) {}
    void master_named(const char* host, int port, const char* via) noexcept override {
      std::fprintf(stderr, "[redis] connect host=%s port=%d via sentinel %s db=%d pool=%s batch=%s%s\n", host,
                   port, via, line_.settings->db, line_.pool, line_.batch, LoginSuffix(*line_.settings).text);
    }

   private:
    const ConnectLine& line_;
  };

  RedisContextPtr open() const noexcept {
    if (!settings->sentinel.in_use) print_connect_line(*settings, pool, batch);
    Lines lines(*this);
    RedisConnection c = redis_open(*settings, kBoardReplyLimits, &lines);
    if (!c) lines.failure(c);
    return c.take();
  }
};

long reply_length(const redisReply* reply) noexcept {
  return reply->type == REDIS_REPLY_STRING ? static_cast<long>(reply->len) : 0;
}

// The reply's value when it is a string whose text (up to its first NUL) is not empty.
const char* usable_value(const redisReply* reply) noexcept {
  if (reply == nullptr || reply->type != REDIS_REPLY_STRING || reply->str == nullptr) return nullptr;
  return reply->str[0] != '\0' ? reply->str : nullptr;
}

// Prints the lines of one lookup command ("HGET pool batch" or "GET pool:batch", sep being
// the byte between the two) and looks for a MAC in a usable value.
std::optional<MacText> take_mac_from(const char* command, const char* pool, char sep, const BatchText& batch,
                                     const redisReply* reply) noexcept {
  if (reply == nullptr) {
    std::fprintf(stderr, "[redis] %s no-reply\n", command);
    return std::nullopt;
  }
  std::fprintf(stderr, "[redis] %s %s%c%s -> type=%d len=%ld\n", command, pool, sep, batch.c_str(),
               reply->type, reply_length(reply));
  const char* value = usable_value(reply);
  if (value == nullptr) return std::nullopt;
  std::fprintf(stderr, "[redis] %s value: %.*s\n", command, static_cast<int>(kValueShownBytes), value);
  return find_mac(value);
}

// Scrubs reply bytes that may carry the secret before they go back to the allocator.
void wipe_reply(redisReply* reply) noexcept {
  if (reply != nullptr && reply->str != nullptr) explicit_bzero(reply->str, reply->len);
}

// A reply of the secret lookup: wiped, then released.
struct WipedReply {
  RedisReplyPtr reply;
  WipedReply(const WipedReply&) = delete;
  WipedReply& operator=(const WipedReply&) = delete;
  explicit WipedReply(RedisReplyPtr r) noexcept : reply(std::move(r)) {}
  ~WipedReply() { wipe_reply(reply.get()); }
};

}  // namespace

std::unique_ptr<MappingService> MappingClient::open_lookup(const BatchText& batch,
                                                           bool wipe_reader) noexcept {
  RedisContextPtr c = ConnectLine{&settings_, settings_.pool, batch.c_str()}.open();
  if (!c) return nullptr;
  return std::make_unique<HiredisMappingService>(std::move(c), wipe_reader);
}

std::optional<MacText> MappingClient::query_mac(const BatchText& batch) noexcept {
  const char* mock = settings_.mock_mac;
  if (mock[0] != '\0') {
    std::fprintf(stderr, "[redis] use REDIS_MOCK_MAC=%s\n", mock);
    if (std::optional<MacText> mac = find_mac(mock)) return mac;
    return MacText::cut_from(mock);
  }
  const std::unique_ptr<MappingService> service = open_lookup(batch, false);
  if (!service) return std::nullopt;
  return prov::query_mac(*service, settings_.pool, batch);
}

std::optional<MacText> query_mac(MappingService& service, const char* pool, const BatchText& batch) noexcept {
  {
    RedisReplyPtr reply = service.hget(pool, batch);
    if (std::optional<MacText> mac = take_mac_from("HGET", pool, ' ', batch, reply.get())) return mac;
  }
  {
    RedisReplyPtr reply = service.get(pool, batch);
    if (std::optional<MacText> mac = take_mac_from("GET", pool, ':', batch, reply.get())) return mac;
  }
  std::fprintf(stderr, "[redis] not found or value not parsable as MAC\n");
  return std::nullopt;
}

std::optional<SecretValue> MappingClient::query_mac_secret(const BatchText& batch) noexcept {
  // The connection's read buffer still holds the raw reply (secret included) until it is
  // freed: the service scrubs it first.
  const std::unique_ptr<MappingService> service = open_lookup(batch, true);
  if (!service) return std::nullopt;
  return prov::query_mac_secret(*service, settings_.pool, batch);
}

std::optional<SecretValue> query_mac_secret(MappingService& service, const char* pool,
                                            const BatchText& batch) noexcept {
  const WipedReply hget(service.hget(pool, batch));
  const redisReply* reply = hget.reply.get();
  if (reply == nullptr) {
    std::fprintf(stderr, "[redis] HGET no-reply\n");
  } else {
    std::fprintf(stderr, "[redis] HGET %s %s -> type=%d len=%ld\n", pool, batch.c_str(), reply->type,
                 reply_length(reply));
    const char* value = usable_value(reply);
    if (value != nullptr) {
      // Only a value of the stored shape, twelve hex digits and ':', has its first twelve
      // bytes shown: they are the MAC. Any other value may hold the secret anywhere (written
      // first, a digit short), so its bytes are never copied out for printing.
      const std::size_t text_len = std::strlen(value);
      std::optional<SecretValue> parsed = parse_secret_value(std::string_view(value, text_len));
      if (parsed) {
        char shown[kSecretValueMacBytes + 1] = {};
        std::memcpy(shown, value, kSecretValueMacBytes);
        std::fprintf(stderr, "[redis] HGET value: %s******\n", shown);
        std::fprintf(stderr, "[redis] Parsed MAC: %s, Secret: %s\n", parsed->mac.c_str(), "******");
        return parsed;
      }
      std::fprintf(stderr, "[redis] HGET value: %s\n", kSecretValueHidden);
    }
  }
  std::fprintf(stderr, "[redis] not found or value not parsable\n");
  return std::nullopt;
}

}  // namespace prov
