// provctl import: loads batch,mac (batch,mac,secret) rows into the mapping hash. Every row
// is checked with the boards' own rules and against the mapping as it stands (its own pool,
// and every other profile's for a MAC held there); one refused row and nothing is written. The write is one
// MULTI/EXEC under WATCH of every key that was checked, so two imports at once can never leave one MAC under
// two batches.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "commands.h"
#include "csv_reader.h"
#include "import_input.h"
#include "mapping.h"
#include "progress.h"
#include "value_rules.h"

namespace provctl::import_cmd {

namespace {

constexpr int kMaxRetries = 3;
constexpr std::size_t kPairsPerHset = 1000;
constexpr std::uint64_t kProgressRows = 10000;

struct Row {
  std::size_t line;
  std::string batch;
  std::string value;  // as stored
  Mac mac;
};

struct Refusal {
  std::size_t line;
  std::string batch;  // printable, may be empty
  std::string reason;
};

bool is_header(const std::vector<std::string>& fields) {
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
  };
  return fields.size() >= 2 && lower(fields[0]) == "batch" && lower(fields[1]) == "mac";
}

struct Counts {
  std::uint64_t read = 0, added = 0, unchanged = 0, replaced = 0, refused = 0;
};

// The mapping as one attempt saw it, for the batches of the file and every MAC.
struct MappingView {
  std::unordered_map<std::string, std::string> hash_values;        // file batches only
  std::unordered_map<std::string, std::string> string_values;      // file batches only
  std::unordered_set<std::string> string_keys_of_file;             // POOL:BATCH keys of file batches
  std::unordered_map<Mac, std::string> holder;                     // a batch that holds the MAC
  std::unordered_map<Mac, std::vector<std::string>> more_holders;  // rare: further holders
  // MACs of the file that a batch of another profile's pool holds: that pool and batch.
  std::unordered_map<Mac, std::pair<std::string, std::string>> other_pools;
};

void note_holder(MappingView& view, Mac mac, std::string_view batch) {
  const auto [it, added] = view.holder.try_emplace(mac, batch);
  if (!added && it->second != batch) {
    auto& more = view.more_holders[mac];
    if (std::find(more.begin(), more.end(), batch) == more.end()) more.emplace_back(batch);
  }
}

// The other pools the station knows (every profile's), read as their own boards read them,
// for the MACs of the file (file_macs, sorted). They are watched too: an import into one
// of them meanwhile fails the transaction.
void read_other_pools(const Connection& conn, const Station& st, const std::vector<Mac>& file_macs,
                      MappingView& view) {
  for (const auto& [pool, profile] : all_pools()) {
    if (pool == st.pool) continue;
    const bool secret = profile->edition == prov::Edition::secret;
    auto visit = [&, &pool = pool, &profile = profile](const MappingEntry& e) {
      const BoardValue v = read_board_value(e.value, secret, *profile);
      if (v.holds_mac && std::binary_search(file_macs.begin(), file_macs.end(), v.mac)) {
        view.other_pools.try_emplace(v.mac, pool, std::string(e.batch));
      }
    };
    conn.command({"WATCH", pool});
    scan_hash(conn, pool, visit);
    if (!secret) {
      const std::vector<std::string> keys = scan_string_keys(conn, pool);
      watch_keys(conn, keys);
      read_string_keys(conn, pool, keys, visit);
    }
  }
}

MappingView read_mapping(const Connection& conn, const Station& st,
                         const std::unordered_map<std::string, std::size_t>& file_batches,
                         const std::vector<Mac>& file_macs) {
  MappingView view;
  conn.command({"WATCH", st.pool});
  scan_hash(conn, st.pool, [&](const MappingEntry& e) {
    const BoardValue v = read_board_value(e.value, st.secret_form, *st.profile);
    if (v.holds_mac) note_holder(view, v.mac, e.batch);
    const std::string batch(e.batch);
    if (file_batches.count(batch) != 0) view.hash_values.emplace(batch, e.value);
  });
  if (!st.secret_form) {
    // The string keys are watched before they are read, so a change after the read fails
    // the transaction.
    const std::vector<std::string> keys = scan_string_keys(conn, st.pool);
    watch_keys(conn, keys);
    read_string_keys(conn, st.pool, keys, [&](const MappingEntry& e) {
      const BoardValue v = read_board_value(e.value, false, *st.profile);
      if (v.holds_mac) note_holder(view, v.mac, e.batch);
      const std::string batch(e.batch);
      if (file_batches.count(batch) != 0) {
        view.string_values.emplace(batch, e.value);
        view.string_keys_of_file.insert(st.pool + ":" + batch);
      }
    });
  }
  read_other_pools(conn, st, file_macs, view);
  return view;
}

// What the boards read for a batch now: the hash value when it holds a MAC, else the
// string key's.
std::optional<Mac> board_mac(const MappingView& view, const Station& st, const std::string& batch) {
  if (const auto h = view.hash_values.find(batch); h != view.hash_values.end()) {
    const BoardValue v = read_board_value(h->second, st.secret_form, *st.profile);
    if (v.holds_mac) return v.mac;
    if (st.secret_form) return std::nullopt;
  }
  if (const auto s = view.string_values.find(batch); s != view.string_values.end()) {
    const BoardValue v = read_board_value(s->second, false, *st.profile);
    if (v.holds_mac) return v.mac;
  }
  return std::nullopt;
}

enum class Action { add, keep, replace };

struct Plan {
  std::vector<Action> actions;
  std::vector<Refusal> refusals;
  std::vector<std::string> stale_string_keys;  // deleted with a replacement
};

Plan plan_rows(const Connection& conn, const Station& st, const Options& o, const std::deque<Row>& rows,
               const std::unordered_map<std::string, std::size_t>& file_batches, const MappingView& view) {
  Plan plan;
  plan.actions.assign(rows.size(), Action::keep);
  std::vector<std::size_t> need_audit;  // rows that would replace a mapped batch
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    // The MAC under another batch that this file does not give a new MAC.
    auto other_holder = [&]() -> std::string {
      std::vector<std::string> holders;
      if (const auto h = view.holder.find(row.mac); h != view.holder.end()) holders.push_back(h->second);
      if (const auto m = view.more_holders.find(row.mac); m != view.more_holders.end()) {
        holders.insert(holders.end(), m->second.begin(), m->second.end());
      }
      for (const auto& h : holders) {
        if (h != row.batch && file_batches.count(h) == 0) return h;
      }
      return {};
    };
    if (const std::string holder = other_holder(); !holder.empty()) {
      plan.refusals.push_back(
          {row.line, row.batch, "MAC " + mac_to_colon(row.mac) + " already held by batch " + holder});
      continue;
    }
    const auto hv = view.hash_values.find(row.batch);
    if (hv != view.hash_values.end() && hv->second == row.value) {
      plan.actions[i] = Action::keep;
      continue;
    }
    const std::optional<Mac> current = board_mac(view, st, row.batch);
    const bool mapped = current.has_value() || hv != view.hash_values.end();
    if (!st.secret_form && current && *current == row.mac) {
      plan.actions[i] = Action::keep;  // the boards already read this MAC for it
      continue;
    }
    // A board of another profile would be given the same MAC.
    if (const auto held = view.other_pools.find(row.mac); held != view.other_pools.end()) {
      plan.refusals.push_back({row.line, row.batch,
                               "MAC " + mac_to_colon(row.mac) + " already held by batch " +
                                   printable(held->second.second) + " in pool " +
                                   printable(held->second.first)});
      continue;
    }
    if (!mapped) {
      plan.actions[i] = Action::add;
      continue;
    }
    if (!o.replace) {
      const std::string what = current ? "MAC " + mac_to_colon(*current) : std::string("another value");
      plan.refusals.push_back(
          {row.line, row.batch, "batch already mapped to " + what + " (--replace to replace it)"});
      continue;
    }
    plan.actions[i] = Action::replace;
    need_audit.push_back(i);
  }
  // A batch with an audit record has a board that carries its old MAC.
  if (!o.force && !need_audit.empty()) {
    for (const std::size_t i : need_audit) conn.append({"EXISTS", st.audit_key + ":" + rows[i].batch});
    for (const std::size_t i : need_audit) {
      prov::RedisReplyPtr r = conn.reply();
      if (r->type == REDIS_REPLY_INTEGER && r->integer > 0) {
        plan.refusals.push_back(
            {rows[i].line, rows[i].batch,
             "batch already provisioned (it has audit records; --force to replace its MAC)"});
      }
    }
  }
  for (const std::size_t i : need_audit) {
    const std::string key = st.pool + ":" + rows[i].batch;
    if (view.string_keys_of_file.count(key) != 0) plan.stale_string_keys.push_back(key);
  }
  return plan;
}

// MULTI, the HSETs and the deletions, EXEC. False when a watched key changed meanwhile.
bool write_rows(const Connection& conn, const Station& st, const std::deque<Row>& rows, const Plan& plan) {
  std::size_t queued = 0;
  conn.append({"MULTI"});
  std::vector<std::string_view> argv;
  auto flush = [&]() {
    if (argv.size() <= 2) return;
    conn.append(argv);
    conn.flush();
    ++queued;
    argv.clear();
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (plan.actions[i] == Action::keep) continue;
    if (argv.empty()) argv = {"HSET", st.pool};
    argv.emplace_back(rows[i].batch);
    argv.emplace_back(rows[i].value);
    if (argv.size() >= 2 + 2 * kPairsPerHset) flush();
  }
  flush();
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
  if (!queue_error.empty()) throw Failure("mapping service refused the write: " + queue_error);
  if (exec->type == REDIS_REPLY_NIL) return false;
  if (exec->type != REDIS_REPLY_ARRAY)
    throw Failure("mapping service: EXEC: " + reply_error(exec.get(), nullptr));
  for (std::size_t i = 0; i < exec->elements; ++i) {
    if (exec->element[i]->type == REDIS_REPLY_ERROR) {
      throw Failure("mapping service: write failed: " + reply_error(exec->element[i], nullptr));
    }
  }
  return true;
}

void print_summary(const Counts& c, bool dry_run) {
  const char* tail = c.refused > 0 ? " (nothing written)" : dry_run ? " (dry run: nothing written)" : "";
  std::printf("read %llu, added %llu, unchanged %llu, replaced %llu, refused %llu%s\n",
              static_cast<unsigned long long>(c.read), static_cast<unsigned long long>(c.added),
              static_cast<unsigned long long>(c.unchanged), static_cast<unsigned long long>(c.replaced),
              static_cast<unsigned long long>(c.refused), tail);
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
  std::deque<Row> rows;
  std::vector<Refusal> refusals;
  std::unordered_map<std::string, std::size_t> batch_line;
  std::unordered_map<Mac, std::size_t> mac_line;
  Counts counts;
  {
    ProgressLine progress("provctl: import: reading", kProgressRows);
    CsvRecord rec;
    bool first = true;
    while (reader.next(rec)) {
      const bool was_first = first;
      first = false;
      if (rec.error.empty() && was_first && is_header(rec.fields)) continue;
      ++counts.read;
      progress.update(counts.read, reader.bytes_read(), input.size());
      if (!rec.error.empty()) {
        refusals.push_back({rec.line, "", rec.error});
        continue;
      }
      if (rec.fields.size() != want_fields) {
        refusals.push_back({rec.line, "",
                            "expected " + std::to_string(want_fields) + " fields (" +
                                (st.secret_form ? "batch,mac,secret" : "batch,mac") + "), found " +
                                std::to_string(rec.fields.size())});
        continue;
      }
      const BatchCheck b = check_batch(rec.fields[0], st.profile->serial_prefix);
      // The batch is named as it was written only when it is one; a column slip must not
      // put a secret into a message.
      const std::string shown_batch = b.ok ? b.batch : st.secret_form ? "" : printable(rec.fields[0]);
      if (!b.ok) {
        refusals.push_back({rec.line, shown_batch, b.reason});
        continue;
      }
      const MacCheck m = check_import_mac(rec.fields[1], *st.profile);
      if (!m.ok) {
        std::string why = m.reason;
        if (!st.secret_form && why.rfind("not a MAC", 0) == 0) why += ": '" + printable(rec.fields[1]) + "'";
        refusals.push_back({rec.line, shown_batch, why});
        continue;
      }
      if (st.secret_form) {
        if (const std::string why = check_secret(rec.fields[2]); !why.empty()) {
          refusals.push_back({rec.line, shown_batch, why});
          continue;
        }
      }
      if (const auto [it, added] = batch_line.try_emplace(b.batch, rec.line); !added) {
        refusals.push_back({rec.line, shown_batch, "batch also on line " + std::to_string(it->second)});
        continue;
      }
      if (const auto [it, added] = mac_line.try_emplace(m.mac, rec.line); !added) {
        refusals.push_back({rec.line, shown_batch,
                            "MAC " + mac_to_colon(m.mac) + " also on line " + std::to_string(it->second)});
        continue;
      }
      rows.push_back(Row{rec.line, b.batch,
                         stored_value(m.mac, st.secret_form ? rec.fields[2] : "", st.secret_form), m.mac});
    }
  }
  mac_line = {};
  std::vector<Mac> file_macs;
  file_macs.reserve(rows.size());
  for (const Row& row : rows) file_macs.push_back(row.mac);
  std::sort(file_macs.begin(), file_macs.end());

  const Connection conn(st);
  for (int attempt = 0;; ++attempt) {
    const MappingView view = read_mapping(conn, st, batch_line, file_macs);
    Plan plan = plan_rows(conn, st, o, rows, batch_line, view);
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
      for (const auto& r : all) {
        if (r.batch.empty()) {
          std::fprintf(stderr, "provctl: import: line %zu: %s\n", r.line, r.reason.c_str());
        } else {
          std::fprintf(stderr, "provctl: import: line %zu: batch %s: %s\n", r.line, r.batch.c_str(),
                       r.reason.c_str());
        }
      }
      // Rows that were fine are not counted as added when nothing is written.
      c.added = c.unchanged = c.replaced = 0;
      print_summary(c, o.dry_run);
      return kExitFindings;
    }
    if (o.dry_run || c.added + c.replaced == 0) {
      conn.command({"UNWATCH"});
      print_summary(c, o.dry_run);
      return kExitOk;
    }
    if (write_rows(conn, st, rows, plan)) {
      print_summary(c, false);
      return kExitOk;
    }
    if (attempt == kMaxRetries) {
      throw Failure("the mapping kept changing during the import; nothing written (" +
                    std::to_string(kMaxRetries) + " retries)");
    }
  }
}

}  // namespace provctl::import_cmd
