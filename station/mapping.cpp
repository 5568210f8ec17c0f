/*
 * Walks a pool's Redis hash and its POOL:BATCH string keys entry by entry, and resolves given
 * batches to MACs, either in overlapping pipelined groups or through a server-side script.
 * Pipelined replies do not name their request, so a function that appends must read one reply per
 * append, in the same order. The views handed to visitors point into the reply or key list being
 * read, so a visitor that keeps an entry has to copy it.
 */
#include "mapping.h"

namespace provctl {

namespace {

constexpr std::size_t kPipelineBatch = 1000;

// MATCH takes a glob, so a pool named a*b must be sent as a\*b; unescaped it would also list the
// keys of a pool named axb.
std::string glob_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Takes the length from len, so a value with a zero byte stays whole; a nil reply gives an empty
// view. The view is valid only while the reply lives.
std::string_view reply_view(const redisReply* r) {
  return r != nullptr && r->str != nullptr ? std::string_view(r->str, r->len) : std::string_view();
}

}  // namespace

void scan_hash(const Connection& conn, const std::string& pool, const MappingVisitor& visit) {
  const std::string count = std::to_string(kScanCount);
  std::string cursor = "0";
  // Cursor 0 both starts and ends a scan, so the test stands at the end. A page may be empty
  // before that, and HSCAN may give a field twice if the hash changes meanwhile.
  do {
    prov::RedisReplyPtr r = conn.command({"HSCAN", pool, cursor, "COUNT", count});
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 || r->element[1]->type != REDIS_REPLY_ARRAY) {
      throw Failure("mapping service: unexpected HSCAN reply");
    }
    cursor = std::string(reply_view(r->element[0]));
    const redisReply* items = r->element[1];
    for (std::size_t i = 0; i + 1 < items->elements; i += 2) {
      visit(MappingEntry{reply_view(items->element[i]), reply_view(items->element[i + 1]), true});
    }
  } while (cursor != "0");
}

std::vector<std::string> scan_string_keys(const Connection& conn, const std::string& pool) {
  const std::string pattern = glob_escape(pool) + ":*";
  const std::string count = std::to_string(kScanCount);
  std::vector<std::string> keys;
  std::string cursor = "0";
  do {
    prov::RedisReplyPtr r = conn.command({"SCAN", cursor, "MATCH", pattern, "COUNT", count});
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 || r->element[1]->type != REDIS_REPLY_ARRAY) {
      throw Failure("mapping service: unexpected SCAN reply");
    }
    cursor = std::string(reply_view(r->element[0]));
    const redisReply* items = r->element[1];
    for (std::size_t i = 0; i < items->elements; ++i) keys.emplace_back(reply_view(items->element[i]));
  } while (cursor != "0");
  return keys;
}

void read_string_keys(const Connection& conn, const std::string& pool, const std::vector<std::string>& keys,
                      const MappingVisitor& visit) {
  for (std::size_t from = 0; from < keys.size(); from += kPipelineBatch) {
    const std::size_t to = std::min(keys.size(), from + kPipelineBatch);
    for (std::size_t i = from; i < to; ++i) conn.append({"GET", keys[i]});
    for (std::size_t i = from; i < to; ++i) {
      // The reply is taken before its type is tested: a skipped key must still use up its reply,
      // or the later values would be paired with the wrong keys.
      prov::RedisReplyPtr r = conn.reply();
      if (r->type != REDIS_REPLY_STRING) continue;  // another type, or deleted meanwhile
      const std::string_view key = keys[i];
      // Each key must begin with the pool and a colon, as scan_string_keys lists them: with pool
      // p1, p1:123 gives batch 123.
      visit(MappingEntry{key.substr(pool.size() + 1), reply_view(r.get()), false});
    }
  }
}

std::size_t visit_pool(const Connection& conn, const std::string& pool, bool string_keys, bool watched,
                       const MappingVisitor& visit) {
  scan_hash(conn, pool, visit);
  if (!string_keys) return 0;
  const std::vector<std::string> keys = scan_string_keys(conn, pool);
  // Stands between listing and reading: a change before the WATCH is simply what the GET sees, one
  // after it fails the transaction.
  if (watched) watch_keys(conn, keys);
  read_string_keys(conn, pool, keys, visit);
  return keys.size();
}

void watch_keys(const Connection& conn, const std::vector<std::string>& keys) {
  // No keys means no command, as WATCH without a key is an error. Each further WATCH adds to the
  // watched set.
  for (std::size_t from = 0; from < keys.size(); from += kPipelineBatch) {
    std::vector<std::string_view> argv{"WATCH"};
    for (std::size_t i = from; i < std::min(keys.size(), from + kPipelineBatch); ++i)
      argv.emplace_back(keys[i]);
    conn.command(argv);
  }
}

}  // namespace provctl

namespace provctl {

void lookup_batches(const Connection& conn, const Station& st, const std::vector<std::string>& batches,
                    const std::function<void(std::size_t index, std::optional<Mac> found)>& visit) {
  lookup_batches(
      conn, st, batches.size(), [&](std::size_t i) { return std::string_view(batches[i]); }, visit);
}

// For 25000 batches the requests go out as HGETs of group 0, HGETs of 1, GETs of 0, HGETs of 2,
// GETs of 1, GETs of 2, and the replies are read in just that order. batch_at is asked again for a
// miss, so it must give the same batch for the same index.
void lookup_batches(const Connection& conn, const Station& st, std::size_t count,
                    const std::function<std::string_view(std::size_t index)>& batch_at,
                    const std::function<void(std::size_t index, std::optional<Mac> found)>& visit) {
  // In groups of kBatch: the HGETs of the next group are sent before the replies of this
  // one are read, so that the server works while the replies are looked at. The string
  // keys of a group's misses are read one step later, after the next group's HGETs.
  constexpr std::size_t kBatch = 10000;
  // fallback holds indexes into the whole input, while found is counted from the group's start:
  // index 10003 in the second group sits in slot 3.
  struct Group {
    std::size_t from = 0, to = 0;
    std::vector<std::optional<Mac>> found;
    std::vector<std::size_t> fallback;  // GETs sent for these
  };
  std::string key;
  auto send_hgets = [&](std::size_t from) {
    for (std::size_t i = from; i < std::min(count, from + kBatch); ++i)
      conn.append_hget(st.pool, batch_at(i));
    conn.flush();
  };
  // Visits the whole group, hits and misses, once its last reply is in; this keeps the visits in
  // index order.
  auto read_gets = [&](Group& g) {
    for (const std::size_t i : g.fallback) {
      prov::RedisReplyPtr r = conn.reply();
      if (r->type != REDIS_REPLY_STRING) continue;
      const BoardValue v = read_board_value(std::string_view(r->str, r->len), false, *st.profile);
      if (v.holds_mac) g.found[i - g.from] = v.mac;
    }
    for (std::size_t i = g.from; i < g.to; ++i) visit(i, g.found[i - g.from]);
  };
  Group previous, current;
  bool previous_open = false;  // its GETs are sent, their replies not yet read
  if (count > 0) send_hgets(0);
  for (std::size_t from = 0; from < count; from += kBatch) {
    const std::size_t to = std::min(count, from + kBatch);
    if (to < count) send_hgets(to);
    current.from = from;
    current.to = to;
    current.found.assign(to - from, std::nullopt);
    current.fallback.clear();
    for (std::size_t i = from; i < to; ++i) {
      prov::RedisReplyPtr r = conn.reply();
      if (r->type == REDIS_REPLY_STRING) {
        const BoardValue v = read_board_value(std::string_view(r->str, r->len), st.secret_form, *st.profile);
        if (v.holds_mac) current.found[i - from] = v.mac;
      }
      if (!current.found[i - from] && !st.secret_form) current.fallback.push_back(i);
    }
    // These replies lie between this group's HGET replies and the next group's, so they must be
    // read now.
    if (previous_open) read_gets(previous);
    for (const std::size_t i : current.fallback) {
      key.assign(st.pool).append(":").append(batch_at(i));
      conn.append({"GET", key});
    }
    std::swap(previous, current);
    previous_open = true;
  }
  if (previous_open) read_gets(previous);
}

}  // namespace provctl

namespace provctl {

void lookup_batches_mac_part(const Connection& conn, const Station& st,
                             const std::vector<std::string>& batches,
                             const std::function<void(std::size_t index, std::optional<Mac> found)>& visit) {
  // false marks a missing field: a nil element in the reply.
  static constexpr const char* kScript =
      "local out = {} "
      "for i, b in ipairs(ARGV) do "
      "local v = redis.call('HGET', KEYS[1], b) "
      "if v then out[i] = string.sub(v, 1, 13) else out[i] = false end "
      "end "
      "return out";
  constexpr std::size_t kBatch = 1000;  // keeps each script run short on the server
  for (std::size_t from = 0; from < batches.size(); from += kBatch) {
    const std::size_t to = std::min(batches.size(), from + kBatch);
    // The 1 says that one key follows, the pool as KEYS[1]; the batches after it become ARGV.
    std::vector<std::string_view> argv{"EVAL", kScript, "1", st.pool};
    for (std::size_t i = from; i < to; ++i) argv.emplace_back(batches[i]);
    prov::RedisReplyPtr r = conn.command(argv);
    if (r->type != REDIS_REPLY_ARRAY) throw Failure("mapping service: unexpected EVAL reply");
    for (std::size_t i = from; i < to; ++i) {
      std::optional<Mac> found;
      const std::size_t k = i - from;
      // A nil element or a short reply leaves found empty, so visit is still called once per
      // batch.
      if (k < r->elements && r->element[k]->type == REDIS_REPLY_STRING) {
        const BoardValue v = read_board_value(reply_view(r->element[k]), true, *st.profile);
        if (v.holds_mac) found = v.mac;
      }
      visit(i, found);
    }
  }
}

}  // namespace provctl
