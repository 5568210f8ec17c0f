#include "audit_list.h"

namespace provctl {

AuditListReader::Progress AuditListReader::read_new(
    const Connection& conn, const std::function<void(std::string_view)>& visit,
    const std::function<void(std::uint64_t)>& before_reading) {
  Progress p;
  prov::RedisReplyPtr len = conn.command({"LLEN", key_});
  if (len->type != REDIS_REPLY_INTEGER) throw Failure("mapping service: unexpected LLEN reply");
  const auto n = static_cast<std::uint64_t>(len->integer);
  if (n < consumed_) {
    // Emptied, trimmed or lost in a restart of a server without persistence.
    consumed_ = 0;
    p.restarted = true;
  }
  if (before_reading && n > consumed_) before_reading(n - consumed_);
  while (consumed_ < n) {
    const std::uint64_t count =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(kAuditPage), n - consumed_);
    const std::string start = std::to_string(-static_cast<std::int64_t>(consumed_ + count));
    const std::string end = std::to_string(-static_cast<std::int64_t>(consumed_ + 1));
    prov::RedisReplyPtr page = conn.command({"LRANGE", key_, start, end});
    if (page->type != REDIS_REPLY_ARRAY) throw Failure("mapping service: unexpected LRANGE reply");
    if (page->elements == 0) break;
    for (std::size_t i = page->elements; i-- > 0;) {
      const redisReply* e = page->element[i];
      visit(e->str != nullptr ? std::string_view(e->str, e->len) : std::string_view());
    }
    consumed_ += page->elements;
    p.records += page->elements;
  }
  return p;
}

}  // namespace provctl
