// The mapping service as the lookup and audit flows use it: one narrow interface over the
// few commands they send, so that the flows are tested against a fake in process and the
// connection itself (redis_conn.h, redis_sentinel.h) is tested on its own. Replies are
// hiredis reply objects, owned by the caller; a null reply is "no reply".
#pragma once

#include "mapping/redis_conn.h"
#include "text/batch_extract.h"

namespace prov {

class MappingService {
 public:
  MappingService() = default;
  MappingService(const MappingService&) = delete;
  MappingService& operator=(const MappingService&) = delete;
  virtual ~MappingService() = default;

  // HGET key batch: the lookups ask the mapping hash for one batch number.
  virtual RedisReplyPtr hget(const char* key, const BatchText& batch) noexcept = 0;
  // GET of the one key "<pool>:<batch>".
  virtual RedisReplyPtr get(const char* pool, const BatchText& batch) noexcept = 0;
  virtual RedisReplyPtr lpush(const char* key, const char* value) noexcept = 0;
  virtual RedisReplyPtr time() noexcept = 0;
  // WAIT replicas timeout_ms: how many replicas hold the writes so far.
  virtual RedisReplyPtr wait(int replicas, int timeout_ms) noexcept = 0;
};

// The mapping service over one hiredis connection, opened by redis_open (redis_open.h; the
// caller prints the opening's lines) and closed with the object. wipe_reader: the
// connection's read buffer is scrubbed before the connection is freed (it may hold a
// secret).
class HiredisMappingService final : public MappingService {
 public:
  HiredisMappingService(RedisContextPtr context, bool wipe_reader) noexcept
      : context_(std::move(context)), wipe_reader_(wipe_reader) {}
  ~HiredisMappingService() override;

  bool connected() const noexcept { return context_ != nullptr; }

  RedisReplyPtr hget(const char* key, const BatchText& batch) noexcept override;
  RedisReplyPtr get(const char* pool, const BatchText& batch) noexcept override;
  RedisReplyPtr lpush(const char* key, const char* value) noexcept override;
  RedisReplyPtr time() noexcept override;
  RedisReplyPtr wait(int replicas, int timeout_ms) noexcept override;

 private:
  RedisContextPtr context_;
  bool wipe_reader_;
};

}  // namespace prov
