// provctl blocks: registers, lists and removes the site's MAC address blocks; and what the
// other commands read of them. A block is registered under WATCH of the blocks and of
// every pool read for the addresses in it already in use, so that a batch mapped into it
// meanwhile fails the transaction.
#include "blocks.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdio>

#include "commands.h"
#include "dashboard.h"

namespace provctl {

namespace {

// Bounds the retries of add_block and remove_block: when a watched key changed before EXEC, the
// whole round of reading, checking and writing is done again, and the command gives up after 20
// rounds.
constexpr int kMaxAttempts = 20;

// Empty for a null reply or one without a string. The view points into the reply, so it must not
// outlive the RedisReplyPtr that owns it.
std::string_view reply_text(const redisReply* r) {
  return r != nullptr && r->str != nullptr ? std::string_view(r->str, r->len) : std::string_view();
}

}  // namespace

// Takes queued + 2 replies in the order sent: MULTI's, one for each queued command, EXEC's. queued
// must match what was appended between MULTI and EXEC, or a wrong reply is taken for EXEC's.
bool exec_queued(const Connection& conn, std::size_t queued) {
  const prov::RedisReplyPtr multi = conn.reply();
  if (multi->type == REDIS_REPLY_ERROR)
    throw Failure("mapping service: MULTI: " + reply_error(multi.get(), nullptr));
  std::string queue_error;
  for (std::size_t i = 0; i < queued; ++i) {
    const prov::RedisReplyPtr r = conn.reply();
    // The first queueing error is kept, not thrown at once: the remaining replies, EXEC's too,
    // must be read off the connection first. It also says more than EXEC's own error, which only
    // tells that an earlier command was refused.
    if (r->type == REDIS_REPLY_ERROR && queue_error.empty()) queue_error = reply_error(r.get(), nullptr);
  }
  const prov::RedisReplyPtr exec = conn.reply();
  if (!queue_error.empty()) throw Failure("mapping service refused the write: " + queue_error);
  if (exec->type == REDIS_REPLY_NIL) return false;
  if (exec->type != REDIS_REPLY_ARRAY)
    throw Failure("mapping service: EXEC: " + reply_error(exec.get(), nullptr));
  // A command that queued well can still fail when it runs, for example on a key of another type.
  // Redis does not roll back the others, so this Failure does not mean that nothing was written.
  for (std::size_t i = 0; i < exec->elements; ++i) {
    if (exec->element[i]->type == REDIS_REPLY_ERROR) {
      throw Failure("mapping service: write failed: " + reply_error(exec->element[i], nullptr));
    }
  }
  return true;
}

std::vector<BlockState> read_blocks(const Connection& conn, bool watch) {
  // WATCH has to come before the read: a change between the two would otherwise go unnoticed by
  // EXEC. The watch stays on the connection until the caller's EXEC or UNWATCH.
  if (watch) conn.command({"WATCH", kBlocksKey});
  const prov::RedisReplyPtr r = conn.command({"HGETALL", kBlocksKey});
  if (r->type != REDIS_REPLY_ARRAY)
    throw Failure(std::string("mapping service: unexpected HGETALL reply for ") + kBlocksKey);
  std::vector<BlockState> blocks;
  // HGETALL answers with field and value in turn, hence the step of two. A missing key gives an
  // empty array and so no blocks.
  for (std::size_t i = 0; i + 1 < r->elements; i += 2) {
    const std::string_view name = reply_text(r->element[i]);
    const std::string_view mark_text = reply_text(r->element[i + 1]);
    const BlockParse p = parse_block_range(name);
    std::uint64_t mark = 0;
    const auto [end, ec] = std::from_chars(mark_text.data(), mark_text.data() + mark_text.size(), mark);
    // The whole text must be the number: "12x" stops before the end, and "" and "-1" do not parse
    // as unsigned. A mark equal to the block's size is valid: all its addresses are handed out.
    if (!p.ok || ec != std::errc() || end != mark_text.data() + mark_text.size() || mark > p.block.size()) {
      throw Failure(std::string(kBlocksKey) + " holds '" + printable(name) + "' = '" + printable(mark_text) +
                    "', which is no block and mark of it");
    }
    blocks.push_back({p.block, mark});
  }
  sort_blocks(blocks);
  return blocks;
}

std::vector<ReservedMac> reserved_macs() {
  std::vector<ReservedMac> out;
  for (const char* name : {"full", "a", "b", "c", "secret"}) {
    Mac mac = 0;
    // Each name in the list must be one that profile_by_name knows, since p is used directly. A
    // profile without a default MAC adds nothing.
    const prov::BuildProfile* p = profile_by_name(name);
    if (p->default_mac != nullptr && mac_from_colon(p->default_mac, mac)) {
      out.push_back({mac, std::string("the factory default MAC of profile ") + name});
    }
  }
  return out;
}

std::vector<std::pair<std::string, const prov::BuildProfile*>> known_pools(const Station& st) {
  std::vector<std::pair<std::string, const prov::BuildProfile*>> pools{{st.pool, st.profile}};
  for (const auto& [pool, profile] : all_pools()) {
    // The station's own pool is already first, with the station's profile; skipping its name here
    // keeps it from being read twice.
    if (pool != st.pool) pools.emplace_back(pool, profile);
  }
  return pools;
}

std::vector<Mac> read_held_in_blocks(const Connection& conn, const Station& st,
                                     const std::vector<BlockState>& blocks, bool watch,
                                     const PoolVisitor& visit) {
  std::vector<Mac> held;
  const auto pools = known_pools(st);
  for (std::size_t i = 0; i < pools.size(); ++i) {
    const auto& [pool, profile] = pools[i];
    const bool secret = profile->edition == prov::Edition::secret;
    // Handles entries of both forms, hash fields and string keys. profile is captured by name
    // because C++17 lambdas cannot capture a structured binding implicitly.
    auto seen = [&, i, secret, &profile = profile](const MappingEntry& e) {
      const BoardValue v = read_board_value(e.value, secret, *profile);
      // Only a MAC inside one of the blocks is collected, but visit gets every entry, those that
      // hold no MAC included.
      if (v.holds_mac && block_holding(blocks, v.mac) != nullptr) held.push_back(v.mac);
      if (visit) visit(i, e, v);
    };
    if (watch) conn.command({"WATCH", pool});
    scan_hash(conn, pool, seen);
    if (!secret) {
      // The keys are listed, then watched, then read, so that a value changed after its read fails
      // the caller's EXEC.
      const std::vector<std::string> keys = scan_string_keys(conn, pool);
      if (watch) watch_keys(conn, keys);
      read_string_keys(conn, pool, keys, seen);
    }
  }
  std::sort(held.begin(), held.end());
  // Two batches may hold the same MAC, and HSCAN may return a field twice. add_block prints the
  // size of this list as the number of addresses in use, so each must count once.
  held.erase(std::unique(held.begin(), held.end()), held.end());
  return held;
}

BlocksSummary blocks_summary(const Connection& conn) {
  return summarize_blocks(read_blocks(conn, false));
}

nlohmann::ordered_json blocks_summary_view(const BlocksSummary& summary) {
  nlohmann::ordered_json j;
  j["size"] = summary.size;
  j["left"] = summary.left;
  j["low"] = summary.low;
  j["blocks"] = nlohmann::ordered_json::array();
  for (const BlockUse& b : summary.blocks) {
    j["blocks"].push_back(
        {{"range", b.range}, {"size", b.size}, {"handed_out", b.handed_out}, {"left", b.left}});
  }
  return j;
}

// Builds the finding without looking at summary.low: deciding whether the blocks are low is up to
// the caller.
Finding blocks_low_finding(const BlocksSummary& summary) {
  Finding f;
  f.kind = serve::kFindingBlocksLow;
  f.detail = "the MAC blocks have " + std::to_string(summary.left) + " of " + std::to_string(summary.size) +
             " addresses left (less than 10 %): register the site's next block (provctl blocks add)";
  return f;
}

// Reports the first lost mark only. A mark of 5 covers the offsets 0 to 4 of its block, so an
// address in use at offset 7 shows that the mark was lost. held must come from the same blocks.
std::string lost_mark_message(const std::vector<BlockState>& blocks, const std::vector<Mac>& held) {
  const std::vector<LostMark> lost = find_lost_marks(blocks, held);
  if (lost.empty()) return {};
  const BlockState& b = blocks[lost[0].block];
  return "the block " + block_name(b.block) + " has handed out " + std::to_string(b.mark) +
         " addresses, but " + mac_to_colon(lost[0].highest) +
         " in it is in use: its mark was lost (an old copy of the mapping service restored?); nothing "
         "written";
}

// No section means that the marks were not checked or there are no blocks; a section without rows
// means that they were checked and none is lost.
std::optional<Section> lost_marks_section(const Connection& conn, const Station& st) {
  Section s{"lost_marks", {{"block"}, {"mark", ColumnType::count}, {"highest_in_use"}}, {}};
  std::vector<BlockState> before;
  try {
    // This first read only tells which blocks to look for in the pools; the marks are judged by
    // the second read below.
    before = read_blocks(conn, false);
  } catch (const Failure&) {
    // An account that may not read the blocks has none to check; assign and import,
    // which must know them, refuse to run for it.
    if (conn.broken()) throw;
    return std::nullopt;
  }
  if (before.empty()) return std::nullopt;
  std::vector<Mac> held;
  try {
    held = read_held_in_blocks(conn, st, before, false);
  } catch (const Failure& e) {
    // A broken connection ends the whole check; any other Failure costs only this section.
    if (conn.broken()) throw;
    std::fprintf(stderr, "provctl: check: the blocks' marks not checked: %s\n", e.what());
    return std::nullopt;
  }
  // The marks read after the pools: assign raises a mark with the mapping in one
  // transaction, so a mark read later covers every address it handed out before.
  const std::vector<BlockState> blocks = read_blocks(conn, false);
  // Say the first read saw mark 5, and assign then handed out offset 5 and raised the mark to 6
  // while the pools were read: judged by the first read, that address would be reported wrongly.
  // l.block is an index into the second read's list.
  for (const LostMark& l : find_lost_marks(blocks, held)) {
    s.rows.push_back({block_name(blocks[l.block].block), blocks[l.block].mark, mac_to_colon(l.highest)});
  }
  return s;
}

}  // namespace provctl

namespace provctl::blocks_cmd {

namespace {

int add_block(const Options& o, const Station& st, const Connection& conn) {
  const BlockParse p = parse_block_range(o.range);
  if (!p.ok) {
    std::fprintf(stderr, "provctl: blocks: refused %s: %s\n", printable(o.range).c_str(), p.reason.c_str());
    return kExitFindings;
  }
  const std::string name = block_name(p.block);
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // Read and watched anew in each round, because EXEC drops all watches whether it wrote or not.
    const std::vector<BlockState> blocks = read_blocks(conn, true);
    std::vector<MacBlock> registered;
    registered.reserve(blocks.size());
    for (const BlockState& b : blocks) registered.push_back(b.block);
    if (const std::string why = block_refusal(p.block, registered, reserved_macs()); !why.empty()) {
      // Leaves no watch behind on the connection when nothing is going to be written.
      conn.command({"UNWATCH"});
      std::fprintf(stderr, "provctl: blocks: refused %s: %s\n", name.c_str(), why.c_str());
      return kExitFindings;
    }
    // Addresses of the block already in use are never handed out: the block begins after
    // the highest of them.
    const std::vector<BlockState> alone{{p.block, 0}};
    const std::vector<Mac> held = read_held_in_blocks(conn, st, alone, true);
    // In 90:A9:F7:F0:00:00/36 (4096 addresses) with offsets 0, 1 and 7 in use, the mark is 8:
    // three are reported in use, the next handed out ends in 00:08, and the free offsets 2 to 6
    // are passed over.
    const std::uint64_t mark = mark_after_held(p.block, held);
    const std::string mark_text = std::to_string(mark);
    conn.append({"MULTI"});
    conn.append({"HSET", kBlocksKey, name, mark_text});
    conn.append({"EXEC"});
    if (!exec_queued(conn, 1)) continue;
    std::printf("added %s: %llu addresses", name.c_str(), static_cast<unsigned long long>(p.block.size()));
    if (mark > 0) {
      // When the last address is in use the mark equals the size, and first + mark would lie
      // outside the block; hence the separate text.
      std::printf(", %zu already in use (the first handed out will be %s)", held.size(),
                  mark < p.block.size() ? mac_to_colon(p.block.first + mark).c_str() : "none: all in use");
    }
    std::printf("\n");
    return kExitOk;
  }
  throw Failure("the mapping kept changing; block not added");
}

int remove_block(const Options& o, const Connection& conn) {
  const BlockParse p = parse_block_range(o.range);
  if (!p.ok) throw Failure(printable(o.range) + ": " + p.reason);
  const std::string name = block_name(p.block);
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const std::vector<BlockState> blocks = read_blocks(conn, true);
    // Compares the parsed ranges, not their text, so a block added as FIRST-LAST is also found
    // when given as PREFIX/BITS.
    const auto it =
        std::find_if(blocks.begin(), blocks.end(), [&](const BlockState& b) { return b.block == p.block; });
    if (it == blocks.end()) {
      conn.command({"UNWATCH"});
      throw Failure("no block " + name + " is registered");
    }
    // The mark is the only record here of how far the block was used: dropped and added again, the
    // block would start from the addresses still mapped. A block that had addresses in use when it
    // was added has a mark above 0 too, and is refused as well.
    if (it->mark > 0) {
      conn.command({"UNWATCH"});
      std::fprintf(stderr, "provctl: blocks: refused to remove %s: it has handed out %llu addresses\n",
                   name.c_str(), static_cast<unsigned long long>(it->mark));
      return kExitFindings;
    }
    conn.append({"MULTI"});
    conn.append({"HDEL", kBlocksKey, name});
    conn.append({"EXEC"});
    if (!exec_queued(conn, 1)) continue;
    std::printf("removed %s\n", name.c_str());
    return kExitOk;
  }
  throw Failure("the mapping kept changing; block not removed");
}

int list_blocks(const Options& o, const Connection& conn) {
  const BlocksSummary s = blocks_summary(conn);
  Report report;
  report.summary = {{"blocks", std::uint64_t{s.blocks.size()}},
                    {"size", s.size},
                    {"left", s.left},
                    {"used_percent", used_percent(s.size - s.left, s.size)}};
  // The cells of each row below must follow the order of these columns.
  Section section{"blocks",
                  {{"range"},
                   {"size", ColumnType::count},
                   {"handed_out", ColumnType::count},
                   {"left", ColumnType::count},
                   {"used_percent"}},
                  {}};
  for (const BlockUse& b : s.blocks) {
    section.rows.push_back({b.range, b.size, b.handed_out, b.left, used_percent(b.handed_out, b.size)});
  }
  report.sections.push_back(std::move(section));
  render(report, parse_format(o.format), stdout);
  return kExitOk;
}

}  // namespace

// The options and callbacks keep references to o, so it must outlive the parsing of the command
// line.
CLI::App* add(CLI::App& app, Options& o) {
  CLI::App* cmd =
      app.add_subcommand("blocks", "List the site's MAC address blocks (add, remove: register, drop one)");
  cmd->add_option("--format", o.format, "table, csv or json")->check(CLI::IsMember({"table", "csv", "json"}));
  // At most one subcommand is taken, so add and remove can share o.range; with none, o.action
  // stays empty and run lists the blocks.
  cmd->require_subcommand(0, 1);
  CLI::App* add_cmd = cmd->add_subcommand(
      "add",
      "Register a block the site owns: FIRST-LAST (90:A9:F7:F0:00:00-90:A9:F7:F0:0F:FF) or PREFIX/BITS "
      "(90:A9:F7:F0:00:00/36)");
  add_cmd->add_option("RANGE", o.range, "FIRST-LAST or PREFIX/BITS")->required();
  add_cmd->callback([&o] { o.action = "add"; });
  CLI::App* remove_cmd = cmd->add_subcommand("remove", "Drop a block that has handed nothing out");
  remove_cmd->add_option("RANGE", o.range, "the block as it was added, or as provctl blocks shows it")
      ->required();
  remove_cmd->callback([&o] { o.action = "remove"; });
  return cmd;
}

int run(const Options& o) {
  const Station st = resolve_station(o.global);
  // WATCH, MULTI and EXEC belong to one connection, so all steps of a command must go through this
  // one.
  const Connection conn(st);
  if (o.action == "add") return add_block(o, st, conn);
  if (o.action == "remove") return remove_block(o, conn);
  return list_blocks(o, conn);
}

}  // namespace provctl::blocks_cmd
