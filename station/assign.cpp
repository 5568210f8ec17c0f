// provctl assign: gives every batch of a list that has no mapping in the profile's pool the
// next free MAC of the site's blocks, and prints batch,mac,state for the label printer.
//
// The write is one MULTI/EXEC under WATCH of the blocks' hash and of every pool and string
// key read for the addresses in use: the mapping and the marks change together or not at
// all, and an import or another assign meanwhile fails the transaction, which is then
// read and planned again. A script would do the same in one step but would have to read
// every pool inside the server, holding the boards' lookups back for that long.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <unordered_map>

#include "blocks.h"
#include "commands.h"
#include "csv_reader.h"
#include "import_input.h"
#include "mapping.h"
#include "messages.h"
#include "platform/unique_fd.h"
#include "render.h"
#include "value_rules.h"

namespace provctl::assign_cmd {

namespace {

// Assigns at several stations at once each fail the others' transactions; each round
// one of them gets through, so the attempts cover a few dozen stations.
constexpr int kMaxAttempts = 200;
constexpr const char* kReplicaWaitReplicas = "1";
constexpr const char* kReplicaWaitMs = "2000";

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// The file's batches in file order, each once.
struct Batches {
  std::vector<std::string> names;
  std::unordered_map<std::string_view, std::uint32_t> index;
  bool refused = false;  // lines refused: reported, nothing to do
};

Batches read_batches(const Options& o, const Station& st) {
  ImportInput input(o.file);
  CsvReader reader([&](char* buf, std::size_t n) { return input.read(buf, n); });
  Batches b;
  std::vector<std::size_t> lines;
  std::vector<Refusal> refusals;
  CsvRecord rec;
  bool first = true;
  std::size_t column = 0;
  bool header = false;
  while (reader.next(rec)) {
    if (rec.error.empty() && first) {
      first = false;
      for (std::size_t i = 0; i < rec.fields.size(); ++i) {
        if (lower(rec.fields[i]) == "batch") {
          column = i;
          header = true;
        }
      }
      if (header) continue;
    }
    first = false;
    if (!rec.error.empty()) {
      refusals.push_back({rec.line, "", rec.error, ""});
      continue;
    }
    if (!header && rec.fields.size() != 1) {
      refusals.push_back({rec.line, "",
                          "expected one batch number a line (or a CSV with a batch column), found " +
                              std::to_string(rec.fields.size()) + " fields",
                          ""});
      continue;
    }
    if (column >= rec.fields.size()) {
      refusals.push_back({rec.line, "", "no batch column on this line", ""});
      continue;
    }
    const BatchCheck c = check_batch(rec.fields[column], st.profile->serial_prefix);
    if (!c.ok) {
      refusals.push_back({rec.line, printable(rec.fields[column]), c.reason, c.kind});
      continue;
    }
    b.names.push_back(c.batch);
    lines.push_back(rec.line);
  }
  // The names are in place now: the index points into them.
  for (std::uint32_t i = 0; i < b.names.size(); ++i) {
    const auto [at, added] = b.index.try_emplace(b.names[i], i);
    if (!added) {
      refusals.push_back({lines[i], b.names[i], "batch also on line " + std::to_string(lines[at->second]),
                          "batch also on an earlier line"});
    }
  }
  if (!refusals.empty()) {
    std::sort(refusals.begin(), refusals.end(),
              [](const Refusal& x, const Refusal& y) { return x.line < y.line; });
    for (const auto& line : refusal_lines(refusals))
      std::fprintf(stderr, "provctl: assign: %s\n", line.c_str());
    std::fprintf(stderr, "provctl: assign: %zu lines refused; nothing written\n", refusals.size());
    b.refused = true;
  }
  return b;
}

// What the pool holds for each batch of the file, as its boards read it.
struct Current {
  static constexpr std::uint8_t kHashMac = 1, kHashOther = 2, kKeyMac = 4;
  std::vector<Mac> hash_mac, key_mac;
  std::vector<std::uint8_t> flags;
};

struct Plan {
  std::vector<Mac> macs;       // per batch: its MAC, kept or new
  std::vector<bool> assigned;  // per batch: a new MAC
  std::vector<BlockState> blocks;
  Allocation allocation;
  std::uint64_t needed = 0;
};

// Reads the blocks and every pool under WATCH and plans the file: kept MACs, the new ones.
// Returns an empty text, or the refusal of the whole file.
std::string plan_file(const Connection& conn, const Station& st, const Batches& batches, Plan& plan) {
  plan = Plan{};
  plan.blocks = read_blocks(conn, true);
  const std::size_t n = batches.names.size();
  Current cur{std::vector<Mac>(n), std::vector<Mac>(n), std::vector<std::uint8_t>(n)};
  const std::vector<Mac> held = read_held_in_blocks(
      conn, st, plan.blocks, true, [&](std::size_t pool, const MappingEntry& e, const BoardValue& v) {
        if (pool != 0) return;
        const auto it = batches.index.find(e.batch);
        if (it == batches.index.end()) return;
        const std::uint32_t i = it->second;
        if (e.from_hash) {
          cur.flags[i] |= v.holds_mac ? Current::kHashMac : Current::kHashOther;
          cur.hash_mac[i] = v.mac;
        } else if (v.holds_mac) {
          cur.flags[i] |= Current::kKeyMac;
          cur.key_mac[i] = v.mac;
        }
      });
  if (std::string lost = lost_mark_message(plan.blocks, held); !lost.empty()) return lost;
  plan.macs.assign(n, 0);
  plan.assigned.assign(n, false);
  std::vector<std::uint32_t> fresh;
  for (std::uint32_t i = 0; i < n; ++i) {
    // The boards read the hash's MAC, else the string key's.
    if ((cur.flags[i] & Current::kHashMac) != 0) {
      plan.macs[i] = cur.hash_mac[i];
    } else if ((cur.flags[i] & Current::kKeyMac) != 0) {
      plan.macs[i] = cur.key_mac[i];
    } else if ((cur.flags[i] & Current::kHashOther) != 0) {
      return "batch " + batches.names[i] +
             ": already mapped to a value the boards cannot read (provctl check shows "
             "it; import --replace gives it a MAC); nothing written";
    } else {
      fresh.push_back(i);
    }
  }
  plan.needed = fresh.size();
  plan.allocation = allocate_addresses(plan.blocks, held, fresh.size());
  if (fresh.empty()) return {};
  if (plan.blocks.empty()) {
    return "needs " + std::to_string(fresh.size()) +
           " addresses, and no block is registered (provctl blocks add RANGE); nothing written";
  }
  if (!plan.allocation.ok) {
    return "needs " + std::to_string(fresh.size()) + " addresses, " + std::to_string(plan.allocation.left) +
           " left in the blocks";
  }
  for (std::size_t k = 0; k < fresh.size(); ++k) {
    plan.macs[fresh[k]] = plan.allocation.macs[k];
    plan.assigned[fresh[k]] = true;
  }
  return {};
}

// MULTI, the HSETs of the new batches and of the blocks' marks, EXEC. False when a watched
// key changed meanwhile.
bool write_plan(const Connection& conn, const Station& st, const Batches& batches, const Plan& plan) {
  conn.append({"MULTI"});
  HsetBatches hsets(conn);
  for (std::uint32_t i = 0; i < batches.names.size(); ++i) {
    if (plan.assigned[i]) hsets.add(st.pool, batches.names[i], stored_value(plan.macs[i], {}, false));
  }
  for (std::size_t b = 0; b < plan.blocks.size(); ++b) {
    if (plan.allocation.marks[b] == plan.blocks[b].mark) continue;
    hsets.add(kBlocksKey, block_name(plan.blocks[b].block), std::to_string(plan.allocation.marks[b]));
  }
  hsets.flush();
  conn.append({"EXEC"});
  return exec_queued(conn, hsets.appended());
}

// The labels' file: batch,mac,state for every batch of the file, in its order.
void print_labels(const Options& o, const Batches& batches, const Plan& plan, std::FILE* out) {
  if (parse_format(o.format) == Format::json) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < batches.names.size(); ++i) {
      rows.push_back({{"batch", batches.names[i]},
                      {"mac", mac_to_colon(plan.macs[i])},
                      {"state", plan.assigned[i] ? "assigned" : "kept"}});
    }
    std::fprintf(out, "%s\n", rows.dump(2).c_str());
    return;
  }
  std::fputs("batch,mac,state\n", out);
  for (std::size_t i = 0; i < batches.names.size(); ++i) {
    std::fprintf(out, "%s,%s,%s\n", batches.names[i].c_str(), mac_to_colon(plan.macs[i]).c_str(),
                 plan.assigned[i] ? "assigned" : "kept");
  }
}

// Writes the labels' file beside its final name and renames it there, so a printer never
// reads half of one.
void write_labels(const Options& o, const Batches& batches, const Plan& plan) {
  if (!o.output) {
    print_labels(o, batches, plan, stdout);
    return;
  }
  const std::string tmp = *o.output + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) throw Failure("cannot write " + tmp + ": " + std::strerror(errno));
  print_labels(o, batches, plan, f);
  const bool ok = std::fflush(f) == 0 && fsync(fileno(f)) == 0;
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed || std::rename(tmp.c_str(), o.output->c_str()) != 0) {
    std::remove(tmp.c_str());
    throw Failure("cannot write " + *o.output + ": " + std::strerror(errno) +
                  " (what was assigned stays: the same assign again prints it, every batch kept)");
  }
}

// EXEC of an empty transaction: false when a watched key changed since it was read.
bool read_was_steady(const Connection& conn) {
  conn.append({"MULTI"});
  conn.append({"EXEC"});
  return exec_queued(conn, 0);
}

void backoff(int attempt) {
  static std::minstd_rand rng(
      static_cast<unsigned>(getpid()) ^
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const int ceiling_ms = std::min(attempt + 1, 20);
  std::this_thread::sleep_for(
      std::chrono::microseconds(rng() % (std::uint64_t{1000} * static_cast<std::uint64_t>(ceiling_ms))));
}

}  // namespace

CLI::App* add(CLI::App& app, Options& o) {
  CLI::App* cmd = app.add_subcommand(
      "assign", "Give each batch of a list that has no MAC the next free MAC of the site's blocks");
  cmd->add_option("FILE", o.file, "the batch list, or - for standard input")->required();
  cmd->add_option("--output", o.output,
                  "write the labels' file (batch,mac,state) here, not to standard output");
  cmd->add_flag("--dry-run", o.dry_run, "Print what would be assigned, write nothing");
  cmd->add_option("--format", o.format, "csv or json")->check(CLI::IsMember({"csv", "json"}));
  cmd->footer(
      "Exit status: 0 done; 1 lines of the list refused, the blocks too small, a block's mark lost, or "
      "written without a "
      "replica; 2 usage error or mapping service unreachable.\n");
  return cmd;
}

int run(const Options& o) {
  const Station st = resolve_station(o.global);
  if (st.secret_form) {
    throw Failure(
        "the secret profile's values carry a secret the station does not make: load them with provctl "
        "import");
  }
  const Batches batches = read_batches(o, st);
  if (batches.refused) return kExitFindings;
  const Connection conn(st);
  Plan plan;
  for (int attempt = 0;; ++attempt) {
    const std::string refused = plan_file(conn, st, batches, plan);
    // What is not written is decided only on a read that no other station's write cut
    // through (the blocks read before a pool another assign has since written to would
    // look like a lost mark): an empty transaction under the same WATCH tells.
    const bool writes = refused.empty() && !o.dry_run && plan.needed > 0;
    if (!writes && read_was_steady(conn)) {
      if (!refused.empty()) {
        std::fprintf(stderr, "provctl: assign: %s\n", refused.c_str());
        return kExitFindings;
      }
      break;
    }
    if (writes && write_plan(conn, st, batches, plan)) break;
    if (attempt + 1 == kMaxAttempts) {
      throw Failure("the mapping kept changing during the assign; nothing written (" +
                    std::to_string(kMaxAttempts) + " attempts)");
    }
    backoff(attempt);
  }
  // Labels only for what a replica holds: a fail-over must not take back a MAC that is
  // already printed on a board's label.
  if (!o.dry_run && plan.needed > 0 && st.settings.sentinel.in_use) {
    const prov::RedisReplyPtr r = conn.command({"WAIT", kReplicaWaitReplicas, kReplicaWaitMs});
    if (r->type != REDIS_REPLY_INTEGER || r->integer < 1) {
      std::fprintf(
          stderr,
          "provctl: assign: written on the master, not yet on a replica; no labels printed: run the same "
          "assign again once the group is healthy (every batch it gave a MAC keeps it)\n");
      return kExitFindings;
    }
  }
  write_labels(o, batches, plan);
  const std::uint64_t kept = batches.names.size() - plan.needed;
  std::FILE* summary = o.output ? stdout : stderr;
  std::fprintf(summary, "%sassigned %llu, kept %llu, %llu left in the blocks%s\n",
               o.output ? "" : "provctl: assign: ", static_cast<unsigned long long>(plan.needed),
               static_cast<unsigned long long>(kept),
               static_cast<unsigned long long>(plan.allocation.left - plan.needed),
               o.dry_run ? " (dry run: nothing written)" : "");
  return kExitOk;
}

}  // namespace provctl::assign_cmd
