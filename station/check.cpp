// provctl check: reads the whole mapping (HSCAN and SCAN) and reports every value a board
// would refuse or misread, and every MAC that two or more batches hold; behind sentinels,
// the topology it finds. Run as a named user (REDIS_USER), it also asks the server what
// that user and the boards' user may do to the mapping.
#include <CLI/CLI.hpp>
#include <map>
#include <unordered_map>

#include "commands.h"
#include "mapping.h"
#include "render.h"
#include "topology.h"
#include "value_rules.h"

namespace provctl::check_cmd {

namespace {

struct Holder {
  std::string pool;
  std::string batch;
  std::string source;  // "hash" or "key"
};

#ifndef PROV_BOARD_REDIS_USER
#define PROV_BOARD_REDIS_USER ""
#endif

// Whether user may change a mapping entry of pool, as the server's ACL judges it (ACL
// DRYRUN: nothing runs): "yes", "no", or "unknown" when the server will not say.
std::string can_write_mapping(const Connection& conn, const std::string& user, const std::string& pool) {
  try {
    const prov::RedisReplyPtr r = conn.command({"ACL", "DRYRUN", user, "HSET", pool, "provctl-check", "x"});
    const bool ok = (r->type == REDIS_REPLY_STATUS || r->type == REDIS_REPLY_STRING) && r->str != nullptr &&
                    std::string(r->str, r->len) == "OK";
    return ok ? "yes" : "no";
  } catch (const Failure&) {
    return "unknown";
  }
}

// The rights part of the summary: who provctl is on the server, whether it can write the
// mapping, and whether the boards' user can (a finding: boards only read the mapping).
bool report_rights(const Connection& conn, const Station& st, Report& report) {
  std::string me = "unknown";
  try {
    const prov::RedisReplyPtr r = conn.command({"ACL", "WHOAMI"});
    if (r->str != nullptr) me.assign(r->str, r->len);
  } catch (const Failure&) {
  }
  const std::string board = PROV_BOARD_REDIS_USER[0] != '\0' ? PROV_BOARD_REDIS_USER : "default";
  const std::string mine = me == "unknown" ? "unknown" : can_write_mapping(conn, me, st.pool);
  const std::string boards = can_write_mapping(conn, board, st.pool);
  report.summary.emplace_back("user", me);
  report.summary.emplace_back("user_writes_mapping", mine);
  report.summary.emplace_back("boards_user", board);
  report.summary.emplace_back("boards_user_writes_mapping", boards);
  if (boards == "yes") {
    std::fprintf(stderr, "provctl: warning: the boards' user %s can write the mapping %s\n", board.c_str(),
                 st.pool.c_str());
  }
  return boards == "yes";
}

}  // namespace

CLI::App* add(CLI::App& app, Options& o) {
  CLI::App* cmd =
      app.add_subcommand("check", "Report mapping values a board would refuse or misread, and shared MACs");
  cmd->add_flag("--all-pools", o.all_pools, "Check every profile's mapping, and MACs shared across them");
  cmd->add_option("--format", o.format, "table, csv or json")->check(CLI::IsMember({"table", "csv", "json"}));
  return cmd;
}

int run(const Options& o) {
  const Station st = resolve_station(o.global);
  std::vector<std::pair<std::string, const prov::BuildProfile*>> pools;
  if (o.all_pools) {
    pools = all_pools();
  } else {
    pools.emplace_back(st.pool, st.profile);
  }
  const Connection conn(st);

  Section problems{"problems", {"pool", "batch", "source", "problem", "value"}, {}, {}};
  std::unordered_map<Mac, std::vector<Holder>> holders;
  std::uint64_t entries = 0;
  for (const auto& [pool, profile] : pools) {
    const bool secret = profile->edition == prov::Edition::secret;
    auto visit = [&, &pool = pool, &profile = profile](const MappingEntry& e) {
      ++entries;
      const std::string source = e.from_hash ? "hash" : "key";
      const BoardValue v = read_board_value(e.value, secret, *profile);
      const BatchCheck b = check_batch(e.batch, profile->serial_prefix);
      if (!b.ok || b.batch != e.batch) {
        problems.rows.push_back(
            {pool, printable(e.batch), source,
             "no label yields this batch number: " + (b.ok ? "boards look up " + b.batch : b.reason),
             shown_value(e.value, secret)});
      }
      if (!v.problem.empty()) {
        problems.rows.push_back({pool, printable(e.batch), source, v.problem, shown_value(e.value, secret)});
      }
      if (v.holds_mac) {
        auto& list = holders[v.mac];
        bool seen = false;
        for (const auto& h : list) seen = seen || (h.pool == pool && h.batch == e.batch);
        if (!seen) list.push_back(Holder{pool, std::string(e.batch), source});
      }
    };
    scan_hash(conn, pool, visit);
    if (!secret) read_string_keys(conn, pool, scan_string_keys(conn, pool), visit);
  }

  Section dups{"duplicates", {"mac", "pool", "batch", "source"}, {}, {}};
  std::map<Mac, const std::vector<Holder>*> shared;  // in MAC order, for a stable report
  for (const auto& [mac, list] : holders) {
    if (list.size() >= 2) shared.emplace(mac, &list);
  }
  for (const auto& [mac, list] : shared) {
    for (const auto& h : *list)
      dups.rows.push_back({mac_to_colon(mac), h.pool, printable(h.batch), h.source});
  }

  Report report;
  std::string pool_names;
  for (const auto& [pool, profile] : pools) pool_names += (pool_names.empty() ? "" : " ") + pool;
  report.summary = {{"pools", pool_names},
                    {"entries", std::to_string(entries)},
                    {"problems", std::to_string(problems.rows.size())},
                    {"shared_macs", std::to_string(shared.size())}};
  const bool boards_write = st.settings.user[0] != '\0' && report_rights(conn, st, report);
  report.sections.push_back(std::move(problems));
  report.sections.push_back(std::move(dups));
  // Behind sentinels: the master reached, its replicas with their lag, each sentinel's view.
  if (st.settings.sentinel.in_use) {
    for (Section& s : topology_sections(read_topology(conn, st))) report.sections.push_back(std::move(s));
  }
  render(report, parse_format(o.format), stdout);
  return report.sections[0].rows.empty() && shared.empty() && !boards_write ? kExitOk : kExitFindings;
}

}  // namespace provctl::check_cmd
