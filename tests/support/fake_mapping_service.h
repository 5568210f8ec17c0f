// An in-process mapping service for the lookup and audit flows: keys held in maps, every
// command logged, replies built by hiredis's own reply parser from RESP text, so the flows
// see exactly the reply objects a server would give them.
#pragma once

#include <hiredis/hiredis.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mapping/mapping_client.h"
#include "mapping/mapping_service.h"
#include "text/batch_extract.h"
#include "text/mac_text.h"

namespace provtest {

// One reply parsed from RESP text; null when the text is not one whole reply.
inline prov::RedisReplyPtr reply_from_resp(std::string_view resp) {
  redisReader* reader = redisReaderCreate();
  if (reader == nullptr) return {};
  void* reply = nullptr;
  if (redisReaderFeed(reader, resp.data(), resp.size()) != REDIS_OK ||
      redisReaderGetReply(reader, &reply) != REDIS_OK) {
    reply = nullptr;
  }
  redisReaderFree(reader);
  return prov::RedisReplyPtr(static_cast<redisReply*>(reply));
}

// Joins by appending: g++ 12 at -O3 warns falsely (-Wrestrict) on "text" + std::string&&.
template <typename... Parts>
std::string cat(const Parts&... parts) {
  std::string s;
  (s += ... += parts);
  return s;
}

inline std::string resp_bulk(const std::string& value) {
  return cat("$", std::to_string(value.size()), "\r\n", value, "\r\n");
}

class FakeMappingService final : public prov::MappingService {
 public:
  std::map<std::string, std::map<std::string, std::string>> hashes;
  std::map<std::string, std::string> strings;
  std::map<std::string, std::vector<std::string>> lists;  // newest first, as LPUSH leaves them
  std::string time_resp = "*2\r\n$10\r\n1735689600\r\n$6\r\n000000\r\n";  // 2025-01-01 00:00:00 UTC
  std::optional<std::string> lpush_error;                                 // an error reply to every LPUSH
  long long replicas = 1;                                                 // what WAIT answers
  std::vector<std::string> wait_resps;  // RESP answers to the next WAITs, before replicas
  bool silent = false;                  // no reply to anything
  std::vector<std::string> log;         // every command, words joined by blanks

  prov::RedisReplyPtr hget(const char* key, const prov::BatchText& batch) noexcept override {
    const std::string field = batch.c_str();
    log.push_back(cat("HGET ", key, " ", field));
    if (silent) return {};
    const auto h = hashes.find(key);
    if (h == hashes.end() || h->second.count(field) == 0) return reply_from_resp("$-1\r\n");
    return reply_from_resp(resp_bulk(h->second.at(field)));
  }
  prov::RedisReplyPtr get(const char* pool, const prov::BatchText& batch) noexcept override {
    const std::string key = cat(pool, ":", batch.c_str());
    log.push_back(cat("GET ", key));
    if (silent) return {};
    const auto s = strings.find(key);
    return reply_from_resp(s == strings.end() ? "$-1\r\n" : resp_bulk(s->second));
  }
  prov::RedisReplyPtr lpush(const char* key, const char* value) noexcept override {
    log.push_back(std::string("LPUSH ") + key + " " + value);
    if (silent) return {};
    if (lpush_error) return reply_from_resp(cat("-", *lpush_error, "\r\n"));
    auto& list = lists[key];
    list.insert(list.begin(), value);
    return reply_from_resp(cat(":", std::to_string(list.size()), "\r\n"));
  }
  prov::RedisReplyPtr time() noexcept override {
    log.emplace_back("TIME");
    if (silent) return {};
    return reply_from_resp(time_resp);
  }
  prov::RedisReplyPtr wait(int n, int timeout_ms) noexcept override {
    log.push_back(cat("WAIT ", std::to_string(n), " ", std::to_string(timeout_ms)));
    if (silent) return {};
    if (!wait_resps.empty()) {
      const std::string resp = wait_resps.front();
      wait_resps.erase(wait_resps.begin());
      return reply_from_resp(resp);
    }
    return reply_from_resp(cat(":", std::to_string(replicas), "\r\n"));
  }
};

// Hands the calls on to a service that lives elsewhere (the test's fake), so that each
// opening can give the flow a connection of its own over the same data and log.
class ServiceRef final : public prov::MappingService {
 public:
  explicit ServiceRef(prov::MappingService& to) : to_(to) {}
  prov::RedisReplyPtr hget(const char* key, const prov::BatchText& batch) noexcept override {
    return to_.hget(key, batch);
  }
  prov::RedisReplyPtr get(const char* pool, const prov::BatchText& batch) noexcept override {
    return to_.get(pool, batch);
  }
  prov::RedisReplyPtr lpush(const char* key, const char* value) noexcept override {
    return to_.lpush(key, value);
  }
  prov::RedisReplyPtr time() noexcept override { return to_.time(); }
  prov::RedisReplyPtr wait(int n, int timeout_ms) noexcept override { return to_.wait(n, timeout_ms); }

 private:
  prov::MappingService& to_;
};

// A MappingClient whose every opening hands out the one in-process service: the flows run
// against the fake as against a server, one opening per operation, as ever. unreachable:
// every opening fails, as with a server that cannot be reached (after no line: the real
// opening's lines are its own tests'); audit_unreachable: the audit's only.
class FakeMappingClient final : public prov::MappingClient {
 public:
  FakeMappingClient(const prov::MappingSettings& settings, prov::MappingService& service)
      : MappingClient(settings), service_(service) {}

  bool unreachable = false;
  bool audit_unreachable = false;     // the audit's openings only
  std::vector<std::string> openings;  // "lookup BATCH", "lookup-secret BATCH", "audit"

 protected:
  std::unique_ptr<prov::MappingService> open_lookup(const prov::BatchText& batch,
                                                    bool wipe_reader) noexcept override {
    openings.push_back(cat(wipe_reader ? "lookup-secret " : "lookup ", batch.c_str()));
    return open();
  }
  std::unique_ptr<prov::MappingService> open_audit() noexcept override {
    openings.emplace_back("audit");
    if (audit_unreachable) return nullptr;
    return open();
  }
  std::unique_ptr<prov::AuditRoute> open_audit_route() noexcept override { return nullptr; }

 private:
  std::unique_ptr<prov::MappingService> open() noexcept {
    if (unreachable) return nullptr;
    return std::make_unique<ServiceRef>(service_);
  }
  prov::MappingService& service_;
};

}  // namespace provtest
