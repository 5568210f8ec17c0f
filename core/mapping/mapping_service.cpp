#include "mapping/mapping_service.h"

#include <string.h>  // explicit_bzero

namespace prov {

HiredisMappingService::~HiredisMappingService() {
  redisContext* c = context_.get();
  // This body runs before context_ is destroyed, so the read buffer still exists to be scrubbed.
  if (wipe_reader_ && c != nullptr && c->reader != nullptr && c->reader->buf != nullptr) {
    explicit_bzero(c->reader->buf, c->reader->len);
  }
}

RedisReplyPtr HiredisMappingService::hget(const char* key, const BatchText& batch) noexcept {
  return redis_command(context_.get(), "HGET %s %s", key, batch.c_str());
}

RedisReplyPtr HiredisMappingService::get(const char* pool, const BatchText& batch) noexcept {
  // One key argument: redisCommand keeps "%s:%s" together as a single argument.
  return redis_command(context_.get(), "GET %s:%s", pool, batch.c_str());
}

RedisReplyPtr HiredisMappingService::lpush(const char* key, const char* value) noexcept {
  // Spaces inside value do not split it: hiredis separates arguments by the format's own spaces.
  return redis_command(context_.get(), "LPUSH %s %s", key, value);
}

RedisReplyPtr HiredisMappingService::time() noexcept {
  return redis_command(context_.get(), "TIME");
}

RedisReplyPtr HiredisMappingService::wait(int replicas, int timeout_ms) noexcept {
  // To Redis a timeout of 0 means block without limit.
  return redis_command(context_.get(), "WAIT %d %d", replicas, timeout_ms);
}

}  // namespace prov
