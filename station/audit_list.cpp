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
  // The next page is asked for before this one is visited, so that the server reads it
  // while the records are looked at; only one page is held here at a time.
  auto ask = [&](std::uint64_t from) {
    const std::uint64_t count = std::min<std::uint64_t>(static_cast<std::uint64_t>(kAuditPage), n - from);
    const std::string start = std::to_string(-static_cast<std::int64_t>(from + count));
    const std::string end = std::to_string(-static_cast<std::int64_t>(from + 1));
    conn.append({"LRANGE", key_, start, end});
    conn.flush();
    return count;
  };
  std::uint64_t asked = consumed_ < n ? ask(consumed_) : 0;
  while (asked > 0) {
    prov::RedisReplyPtr page = conn.reply();
    if (page->type == REDIS_REPLY_ERROR)
      throw Failure("mapping service: LRANGE: " + reply_error(page.get(), conn.get()));
    if (page->type != REDIS_REPLY_ARRAY) throw Failure("mapping service: unexpected LRANGE reply");
    const std::uint64_t got = page->elements;
    // A short page (the list was cut meanwhile) is followed by a question for the rest.
    const std::uint64_t next = consumed_ + got;
    asked = got == 0 || next >= n ? 0 : got == asked ? ask(next) : 0;
    for (std::size_t i = page->elements; i-- > 0;) {
      const redisReply* e = page->element[i];
      visit(e->str != nullptr ? std::string_view(e->str, e->len) : std::string_view());
    }
    consumed_ = next;
    p.records += got;
    if (asked == 0 && got != 0 && consumed_ < n) asked = ask(consumed_);
  }
  return p;
}

}  // namespace provctl
