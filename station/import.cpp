// provctl import: loads batch,mac (batch,mac,secret) rows into the mapping hash. Every row
// is checked with the boards' own rules and against the mapping as it stands (its own pool,
// and every other profile's for a MAC held there); one refused row and nothing is written. The write is one
// MULTI/EXEC under WATCH of every key that was checked, so two imports at once can never leave one MAC under
// two batches.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <unordered_map>

#include "blocks.h"
#include "commands.h"
#include "compact_table.h"
#include "csv_reader.h"
#include "import_input.h"
#include "mapping.h"
#include "messages.h"
#include "progress.h"
#include "text/batch_extract.h"
#include "text/mac_text.h"
#include "value_rules.h"

namespace provctl::import_cmd {

namespace {

constexpr int kMaxRetries = 3;
// Through the sentinels the written rows are waited on until a replica holds them, so that
// a fail-over right after the import cannot lose them unnoticed.
constexpr const char* kReplicaWaitReplicas = "1";
constexpr const char* kReplicaWaitMs = "2000";
// A master that no replica follows yet refuses the write (NOREPLICAS, min-replicas-to-write):
// just after a fail-over the sentinels are still pointing the other replicas at it. The
// import asks again, every kNoReplicaPause, for up to kNoReplicaBound (the boards' audit
// waits as long for a replica), before it gives up with the master's refusal.
constexpr auto kNoReplicaBound = std::chrono::seconds(10);
constexpr auto kNoReplicaPause = std::chrono::milliseconds(500);
constexpr std::uint64_t kProgressRows = 10000;

bool is_header(const std::vector<std::string>& fields) {
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
  };
  return fields.size() >= 2 && lower(fields[0]) == "batch" && lower(fields[1]) == "mac";
}

// A first line that is no row: words, but no field that holds a MAC or a digit, as in a
// header ("bacth,mac", "mac,batch"), where a row with a mistyped MAC still has its digits.
// In a file of secrets only the batch and MAC columns are looked at: a secret may be anything.
bool looks_like_header(const std::vector<std::string>& fields, bool secret_form) {
  bool words = false;
  const std::size_t looked_at = secret_form ? std::min<std::size_t>(fields.size(), 2) : fields.size();
  for (std::size_t i = 0; i < looked_at; ++i) {
    const std::string& f = fields[i];
    if (f.find_first_of("0123456789") != std::string::npos || prov::raw_mac_digits(f)) return false;
    words = words || !f.empty();
  }
  return words;
}

// The refusal of such a line. The line is shown as it was read, but not in a file of
// secrets: a column slip there may have put a secret on it.
std::string header_refusal(const std::vector<std::string>& fields, bool secret_form) {
  std::string shown;
  for (const std::string& f : fields) shown += (shown.empty() ? "" : ",") + printable(f);
  return std::string("holds no MAC and looks like a header") + (secret_form ? "" : " ('" + shown + "')") +
         "; the header is " + (secret_form ? "batch,mac,secret" : "batch,mac");
}

struct Counts {
  std::uint64_t read = 0, added = 0, unchanged = 0, replaced = 0, refused = 0;
};

// The rows that passed their own checks, in file order, without a heap object each: a
// row's batch and secret sit in a text store, and what the mapping holds for its batch is
// written beside it by each attempt's read. 40 bytes a row.
class Rows {
 public:
  // The mapping's state words: the field of the hash, the string key POOL:BATCH.
  static constexpr std::uint64_t kPresent = 1ULL << 63;
  static constexpr std::uint64_t kHasMac = 1ULL << 62;     // a MAC a board reads, in the low 48 bits
  static constexpr std::uint64_t kSameValue = 1ULL << 61;  // the hash field is the row's value
  static constexpr std::uint64_t kMacBits = 0xFFFFFFFFFFFFULL;

  struct Row {
    std::uint64_t mac_and_sizes;  // MAC; batch size << 48; secret size << 56
    std::uint64_t line;           // kRefusedRow: kept only as a batch of the file
    std::uint64_t text;           // the batch, then the secret
    std::uint64_t hash_field;     // state words of this attempt
    std::uint64_t string_key;
  };
  static constexpr std::uint64_t kRefusedRow = 1ULL << 63;

  std::uint32_t size() const { return size_; }
  // The batch and the secret fit a byte each: rows with a longer one are refused before
  // they get here.
  static_assert(prov::kBatchSize <= 256 && kMaxSecretBytes <= 255);
  void add(std::size_t line, std::string_view batch, Mac mac, std::string_view secret, bool refused) {
    if ((size_ & (kBlock - 1)) == 0) blocks_.push_back(std::make_unique_for_overwrite<Row[]>(kBlock));
    blocks_.back()[size_ & (kBlock - 1)] =
        Row{(mac & kMacBits) | (std::uint64_t{batch.size()} << 48) | (std::uint64_t{secret.size()} << 56),
            std::uint64_t{line} | (refused ? kRefusedRow : 0), texts_.add(batch, secret), 0, 0};
    ++size_;
  }
  Row& operator[](std::uint32_t i) { return blocks_[i / kBlock][i & (kBlock - 1)]; }
  const Row& operator[](std::uint32_t i) const { return blocks_[i / kBlock][i & (kBlock - 1)]; }

  Mac mac(std::uint32_t i) const { return (*this)[i].mac_and_sizes & kMacBits; }
  std::size_t line(std::uint32_t i) const { return (*this)[i].line & ~kRefusedRow; }
  bool refused(std::uint32_t i) const { return ((*this)[i].line & kRefusedRow) != 0; }
  std::string_view batch(std::uint32_t i) const {
    return texts_.view((*this)[i].text, ((*this)[i].mac_and_sizes >> 48) & 0xFF);
  }
  std::string_view secret(std::uint32_t i) const {
    const std::size_t batch_size = ((*this)[i].mac_and_sizes >> 48) & 0xFF;
    return texts_.view((*this)[i].text, batch_size + ((*this)[i].mac_and_sizes >> 56)).substr(batch_size);
  }
  void forget_mapping() {
    for (std::uint32_t i = 0; i < size_; ++i) (*this)[i].hash_field = (*this)[i].string_key = 0;
  }

 private:
  // Blocks that never move, a power of two rows each, so that a row is one step away.
  static constexpr std::uint32_t kBlock = 4096;
  std::vector<std::unique_ptr<Row[]>> blocks_;
  std::uint32_t size_ = 0;
  TextStore texts_;
};

// The file's batches and MACs, each a row number in an index over the rows.
struct FileIndex {
  TaggedElementIndex batches;
  ElementIndex macs;

  std::uint32_t find_batch(const Rows& rows, std::string_view batch) const {
    return batches.find(text_hash(batch), [&](std::uint32_t e) { return rows.batch(e) == batch; });
  }
  bool has_mac(const Rows& rows, Mac mac) const {
    return macs.find(mix_bits(mac), [&](std::uint32_t e) { return rows.mac(e) == mac; }) !=
           ElementIndex::kNone;
  }
};

// The value a row stores.
std::string row_value(const Rows& rows, std::uint32_t i, const Station& st) {
  return stored_value(rows.mac(i), st.secret_form ? rows.secret(i) : std::string_view(), st.secret_form);
}

// The mapping's state for the batch of one entry, on the file's row for it.
std::uint64_t state_word(const BoardValue& v) {
  return Rows::kPresent | (v.holds_mac ? Rows::kHasMac | (v.mac & Rows::kMacBits) : 0);
}

// Batches outside the file that hold one of its MACs: in the file's own pool the first
// such batch, in the other pools the pool and batch.
struct Holders {
  std::unordered_map<Mac, std::string> outside;
  std::unordered_map<Mac, std::pair<std::string, std::string>> other_pools;
  std::vector<BlockState> blocks;  // the site's blocks, which only assign hands out
};

// The other pools the station knows (every profile's), read as their own boards read them,
// for the MACs of the file. They are watched too: an import into one of them meanwhile
// fails the transaction.
void read_other_pools(const Connection& conn, const Station& st, const Rows& rows, const FileIndex& index,
                      Holders& holders) {
  for (const auto& [pool, profile] : all_pools()) {
    if (pool == st.pool) continue;
    const bool secret = profile->edition == prov::Edition::secret;
    auto visit = [&, &pool = pool, &profile = profile](const MappingEntry& e) {
      const BoardValue v = read_board_value(e.value, secret, *profile);
      if (v.holds_mac && index.has_mac(rows, v.mac)) holders.other_pools.try_emplace(v.mac, pool, e.batch);
    };
    conn.command({"WATCH", pool});
    visit_pool(conn, pool, !secret, true, visit);
  }
}

// Reads the mapping under WATCH: for every batch of the file, what the hash field and the
// string key hold; for every MAC of the file, the first batch outside the file that holds
// it, here or in another pool. Nothing else of the mapping is kept, so memory follows the
// file, not the mapping.
Holders read_mapping(const Connection& conn, const Station& st, Rows& rows, const FileIndex& index) {
  Holders holders;
  std::unordered_map<Mac, std::string>& outside_holder = holders.outside;
  rows.forget_mapping();
  holders.blocks = read_blocks(conn, true);
  conn.command({"WATCH", st.pool});
  visit_pool(conn, st.pool, !st.secret_form, true, [&](const MappingEntry& e) {
    const BoardValue v = read_board_value(e.value, e.from_hash && st.secret_form, *st.profile);
    const std::uint32_t r = index.find_batch(rows, e.batch);
    if (r != ElementIndex::kNone) {
      Rows::Row& row = rows[r];
      if (!e.from_hash) {
        if (row.string_key == 0) row.string_key = state_word(v);
      } else if (row.hash_field == 0) {
        row.hash_field = state_word(v) | (e.value == row_value(rows, r, st) ? Rows::kSameValue : 0);
      }
    } else if (v.holds_mac && index.has_mac(rows, v.mac)) {
      outside_holder.try_emplace(v.mac, e.batch);
    }
  });
  read_other_pools(conn, st, rows, index, holders);
  return holders;
}

// What the boards read for a row's batch now: the hash value when it holds a MAC, else the
// string key's.
std::optional<Mac> board_mac(const Rows::Row& row, const Station& st) {
  if ((row.hash_field & Rows::kPresent) != 0) {
    if ((row.hash_field & Rows::kHasMac) != 0) return row.hash_field & Rows::kMacBits;
    if (st.secret_form) return std::nullopt;
  }
  if ((row.string_key & Rows::kHasMac) != 0) return row.string_key & Rows::kMacBits;
  return std::nullopt;
}

enum class Action : std::uint8_t { add, keep, replace, none };  // none: a refused row

struct Plan {
  std::vector<Action> actions;
  std::vector<Refusal> refusals;
  std::vector<std::string> stale_string_keys;  // deleted with a replacement
};

Plan plan_rows(const Connection& conn, const Station& st, const Options& o, const Rows& rows,
               const Holders& holders) {
  const std::unordered_map<Mac, std::string>& outside_holder = holders.outside;
  Plan plan;
  plan.actions.assign(rows.size(), Action::keep);
  std::vector<std::uint32_t> need_audit;  // rows that would replace a mapped batch
  for (std::uint32_t i = 0; i < rows.size(); ++i) {
    if (rows.refused(i)) {
      plan.actions[i] = Action::none;
      continue;
    }
    const Rows::Row& row = rows[i];
    // The MAC under another batch that this file does not give a new MAC.
    if (const auto h = outside_holder.find(rows.mac(i)); h != outside_holder.end()) {
      plan.refusals.push_back({rows.line(i), std::string(rows.batch(i)),
                               "MAC " + mac_to_colon(rows.mac(i)) + " already held by batch " + h->second,
                               "MAC already held by another batch"});
      continue;
    }
    const bool in_hash = (row.hash_field & Rows::kPresent) != 0;
    if (in_hash && (row.hash_field & Rows::kSameValue) != 0) {
      plan.actions[i] = Action::keep;
      continue;
    }
    const std::optional<Mac> current = board_mac(row, st);
    const bool mapped = current.has_value() || in_hash;
    if (!st.secret_form && current && *current == rows.mac(i)) {
      plan.actions[i] = Action::keep;  // the boards already read this MAC for it
      continue;
    }
    // A MAC typed by hand inside a block could meet the one assign hands out next.
    if (const BlockState* b = block_holding(holders.blocks, rows.mac(i));
        b != nullptr && current != rows.mac(i)) {
      plan.refusals.push_back({rows.line(i), std::string(rows.batch(i)),
                               "MAC " + mac_to_colon(rows.mac(i)) + " is inside the block " +
                                   block_name(b->block) + ", whose addresses provctl assign hands out",
                               "MAC inside an address block"});
      continue;
    }
    // A board of another profile would be given the same MAC.
    if (const auto held = holders.other_pools.find(rows.mac(i)); held != holders.other_pools.end()) {
      plan.refusals.push_back({rows.line(i), std::string(rows.batch(i)),
                               "MAC " + mac_to_colon(rows.mac(i)) + " already held by batch " +
                                   printable(held->second.second) + " in pool " +
                                   printable(held->second.first),
                               "MAC already held in another pool"});
      continue;
    }
    if (!mapped) {
      plan.actions[i] = Action::add;
      continue;
    }
    if (!o.replace) {
      const std::string what = current ? "MAC " + mac_to_colon(*current) : std::string("another value");
      plan.refusals.push_back({rows.line(i), std::string(rows.batch(i)),
                               "batch already mapped to " + what + " (--replace to replace it)",
                               "batch already mapped (--replace to replace it)"});
      continue;
    }
    plan.actions[i] = Action::replace;
    need_audit.push_back(i);
  }
  // A batch with an audit record has a board that carries its old MAC.
  if (!o.force && !need_audit.empty()) {
    constexpr std::size_t kPipelined = 10000;
    std::string key;
    for (std::size_t from = 0; from < need_audit.size(); from += kPipelined) {
      const std::size_t to = std::min(need_audit.size(), from + kPipelined);
      for (std::size_t k = from; k < to; ++k) {
        key.assign(st.audit_key).append(":").append(rows.batch(need_audit[k]));
        conn.append({"EXISTS", key});
      }
      for (std::size_t k = from; k < to; ++k) {
        prov::RedisReplyPtr r = conn.reply();
        if (r->type == REDIS_REPLY_INTEGER && r->integer > 0) {
          const std::uint32_t i = need_audit[k];
          plan.refusals.push_back(
              {rows.line(i), std::string(rows.batch(i)),
               "batch already provisioned (it has audit records; --force to replace its MAC)", ""});
        }
      }
    }
  }
  for (const std::uint32_t i : need_audit) {
    if ((rows[i].string_key & Rows::kPresent) != 0)
      plan.stale_string_keys.push_back(st.pool + ":" + std::string(rows.batch(i)));
  }
  return plan;
}

enum class Written : std::uint8_t { yes, watched_key_changed, no_replica };

bool is_no_replicas(const std::string& error) {
  return error.rfind("NOREPLICAS", 0) == 0;
}

// MULTI, the HSETs and the deletions, EXEC: written, or nothing written because a watched
// key changed meanwhile or because the master has no replica to follow it.
Written write_rows(const Connection& conn, const Station& st, const Rows& rows, const Plan& plan) {
  conn.append({"MULTI"});
  HsetBatches hsets(conn);
  for (std::uint32_t i = 0; i < rows.size(); ++i) {
    if (plan.actions[i] == Action::add || plan.actions[i] == Action::replace)
      hsets.add(st.pool, rows.batch(i), row_value(rows, i, st));
  }
  hsets.flush();
  std::size_t queued = hsets.appended();
  for (const auto& key : plan.stale_string_keys) {
    conn.append({"DEL", key});
    ++queued;
  }
  conn.append({"EXEC"});
  prov::RedisReplyPtr multi = conn.reply();
  if (multi->type == REDIS_REPLY_ERROR)
    throw Failure("mapping service: MULTI: " + reply_error(multi.get(), nullptr));
  std::string queue_error;
  for (std::size_t i = 0; i < queued; ++i) {
    prov::RedisReplyPtr r = conn.reply();
    if (r->type == REDIS_REPLY_ERROR && queue_error.empty()) queue_error = reply_error(r.get(), nullptr);
  }
  prov::RedisReplyPtr exec = conn.reply();
  if (is_no_replicas(queue_error)) return Written::no_replica;
  if (!queue_error.empty()) throw Failure("mapping service refused the write: " + queue_error);
  if (exec->type == REDIS_REPLY_NIL) return Written::watched_key_changed;
  if (exec->type != REDIS_REPLY_ARRAY)
    throw Failure("mapping service: EXEC: " + reply_error(exec.get(), nullptr));
  for (std::size_t i = 0; i < exec->elements; ++i) {
    if (exec->element[i]->type == REDIS_REPLY_ERROR) {
      throw Failure("mapping service: write failed: " + reply_error(exec->element[i], nullptr));
    }
  }
  return Written::yes;
}

// WAIT after the EXEC: whether a replica holds what this connection wrote.
bool replica_holds_the_write(const Connection& conn) {
  const prov::RedisReplyPtr r = conn.command({"WAIT", kReplicaWaitReplicas, kReplicaWaitMs});
  return r->type == REDIS_REPLY_INTEGER && r->integer >= 1;
}

// The summary line, after the pool it is about: "pool P: read N, added N, ...".
void print_summary(const Counts& c, bool dry_run, const Station& st) {
  const char* tail = c.refused > 0 ? " (nothing written)" : dry_run ? " (dry run: nothing written)" : "";
  std::printf("pool %s: read %llu, added %llu, unchanged %llu, replaced %llu, refused %llu%s\n",
              printable(st.pool).c_str(), static_cast<unsigned long long>(c.read),
              static_cast<unsigned long long>(c.added), static_cast<unsigned long long>(c.unchanged),
              static_cast<unsigned long long>(c.replaced), static_cast<unsigned long long>(c.refused), tail);
}

}  // namespace

CLI::App* add(CLI::App& app, Options& o) {
  CLI::App* cmd =
      app.add_subcommand("import", "Load batch,mac rows (batch,mac,secret with --profile secret)");
  cmd->add_option("FILE", o.file, "CSV file, or - for standard input")->required();
  cmd->add_flag("--dry-run", o.dry_run, "Check and report, write nothing");
  cmd->add_flag("--replace", o.replace, "Give a batch that is already mapped its new MAC");
  cmd->add_flag("--force", o.force, "With --replace: also for a batch that already has audit records");
  return cmd;
}

int run(const Options& o) {
  const Station st = resolve_station(o.global);
  if (o.force && !o.replace) throw Failure("--force needs --replace");
  const std::size_t want_fields = st.secret_form ? 3 : 2;

  ImportInput input(o.file);
  if (st.secret_form && input.open_to_others()) {
    std::fprintf(stderr, "provctl: import: warning: %s holds secrets and is readable by group or others\n",
                 o.file.c_str());
  }
  CsvReader reader([&](char* buf, std::size_t n) { return input.read(buf, n); });
  Rows rows;
  FileIndex index;
  std::vector<Refusal> refusals;
  Counts counts;
  {
    ProgressLine progress("provctl: import: reading", kProgressRows);
    CsvRecord rec;
    bool first = true;
    const auto batch_hash = [&](std::uint32_t e) { return text_hash(rows.batch(e)); };
    const auto mac_hash = [&](std::uint32_t e) { return mix_bits(rows.mac(e)); };
    while (reader.next(rec)) {
      const bool was_first = first;
      first = false;
      if (rec.error.empty() && was_first && is_header(rec.fields)) continue;
      ++counts.read;
      progress.update(counts.read, reader.bytes_read(), input.size());
      if (!rec.error.empty()) {
        refusals.push_back({rec.line, "", rec.error, ""});
        continue;
      }
      if (was_first && looks_like_header(rec.fields, st.secret_form)) {
        refusals.push_back({rec.line, "", header_refusal(rec.fields, st.secret_form), ""});
        continue;
      }
      if (rec.fields.size() != want_fields) {
        refusals.push_back({rec.line, "",
                            "expected " + std::to_string(want_fields) + " fields (" +
                                (st.secret_form ? "batch,mac,secret" : "batch,mac") + "), found " +
                                std::to_string(rec.fields.size()),
                            ""});
        continue;
      }
      const BatchCheck b = check_batch(rec.fields[0], st.profile->serial_prefix);
      // The batch is named as it was written only when it is one; a column slip must not
      // put a secret into a message.
      const std::string shown_batch = b.ok ? b.batch : st.secret_form ? "" : printable(rec.fields[0]);
      if (!b.ok) {
        refusals.push_back({rec.line, shown_batch, b.reason, b.kind});
        continue;
      }
      const MacCheck m = check_import_mac(rec.fields[1], *st.profile);
      if (!m.ok) {
        std::string why = m.reason;
        const std::string kind = why;
        if (!st.secret_form && why.rfind("not a MAC", 0) == 0) why += ": '" + printable(rec.fields[1]) + "'";
        refusals.push_back(
            {rec.line, shown_batch, why, kind.rfind("refused MAC", 0) == 0 ? "refused MAC" : kind});
        continue;
      }
      if (st.secret_form) {
        if (const std::string why = check_secret(rec.fields[2]); !why.empty()) {
          refusals.push_back({rec.line, shown_batch, why, ""});
          continue;
        }
      }
      const std::uint32_t next = rows.size();
      const std::string_view batch = b.batch;
      if (const std::uint32_t at = index.batches.find_or_add(
              text_hash(batch), next, [&](std::uint32_t e) { return rows.batch(e) == batch; }, batch_hash);
          at != next) {
        refusals.push_back({rec.line, shown_batch, "batch also on line " + std::to_string(rows.line(at)),
                            "batch also on an earlier line"});
        continue;
      }
      // A row refused here still names a batch of the file.
      const std::uint32_t at = index.macs.find_or_add(
          mix_bits(m.mac), next, [&](std::uint32_t e) { return rows.mac(e) == m.mac; }, mac_hash);
      if (at != next) {
        refusals.push_back({rec.line, shown_batch,
                            "MAC " + mac_to_colon(m.mac) + " also on line " + std::to_string(rows.line(at)),
                            "MAC also on an earlier line"});
      }
      rows.add(rec.line, batch, m.mac, st.secret_form ? std::string_view(rec.fields[2]) : std::string_view(),
               at != next);
    }
  }

  const Connection conn(st);
  std::chrono::steady_clock::time_point no_replica_since{};
  for (int attempt = 0;; ++attempt) {
    const Holders holders = read_mapping(conn, st, rows, index);
    Plan plan = plan_rows(conn, st, o, rows, holders);
    std::vector<Refusal> all = refusals;
    all.insert(all.end(), plan.refusals.begin(), plan.refusals.end());
    std::sort(all.begin(), all.end(), [](const Refusal& a, const Refusal& b) { return a.line < b.line; });
    Counts c = counts;
    c.refused = all.size();
    for (const Action a : plan.actions) {
      if (a == Action::add) ++c.added;
      if (a == Action::keep) ++c.unchanged;
      if (a == Action::replace) ++c.replaced;
    }
    if (!all.empty()) {
      conn.command({"UNWATCH"});
      for (const auto& line : refusal_lines(all)) std::fprintf(stderr, "provctl: import: %s\n", line.c_str());
      // Rows that were fine are not counted as added when nothing is written.
      c.added = c.unchanged = c.replaced = 0;
      print_summary(c, o.dry_run, st);
      return kExitFindings;
    }
    if (o.dry_run || c.added + c.replaced == 0) {
      conn.command({"UNWATCH"});
      print_summary(c, o.dry_run, st);
      return kExitOk;
    }
    const Written written = write_rows(conn, st, rows, plan);
    if (written == Written::no_replica) {
      const auto now = std::chrono::steady_clock::now();
      if (no_replica_since == std::chrono::steady_clock::time_point{}) {
        no_replica_since = now;
        std::fprintf(
            stderr,
            "provctl: import: the master has no replica yet (NOREPLICAS); asking again for up to %llds\n",
            static_cast<long long>(kNoReplicaBound.count()));
      } else if (now - no_replica_since >= kNoReplicaBound) {
        throw Failure(
            "mapping service refused the write: NOREPLICAS: no replica followed the master within " +
            std::to_string(kNoReplicaBound.count()) + " s; nothing written");
      }
      std::this_thread::sleep_for(kNoReplicaPause);
      --attempt;  // not a change of the mapping
      continue;
    }
    if (written == Written::yes) {
      print_summary(c, false, st);
      if (st.settings.sentinel.in_use && !replica_holds_the_write(conn)) {
        std::fprintf(
            stderr,
            "provctl: import: written on the master, not yet on a replica; run the same import again "
            "once the group is healthy (it changes nothing that is already there)\n");
        return kExitFindings;
      }
      return kExitOk;
    }
    if (attempt == kMaxRetries) {
      throw Failure("the mapping kept changing during the import; nothing written (" +
                    std::to_string(kMaxRetries) + " retries)");
    }
  }
}

}  // namespace provctl::import_cmd
