// provctl check: reads the whole mapping (HSCAN and SCAN) and reports every value a board
// would refuse or misread, and every MAC that two or more batches hold; behind sentinels,
// the topology it finds. Run as a named user (REDIS_USER), it also asks the server what
// that user and the boards' user may do to the mapping.
#include <CLI/CLI.hpp>
#include <map>
#include <unordered_map>

#include "blocks.h"
#include "commands.h"
#include "mapping.h"
#include "mapping_check.h"
#include "other_profiles.h"
#include "render.h"
#include "topology.h"
#include "value_rules.h"

namespace provctl::check_cmd {

namespace {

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
  report.summary.push_back({"user", printable(me)});  // the server's bytes, shown escaped
  report.summary.push_back({"user_writes_mapping", mine});
  report.summary.push_back({"boards_user", board});
  report.summary.push_back({"boards_user_writes_mapping", boards});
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
  cmd->footer(kExitStatusHelp);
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

  std::vector<std::string> pool_list;
  pool_list.reserve(pools.size());
  for (const auto& [pool, profile] : pools) pool_list.push_back(pool);
  MappingCheck found(pool_list);
  for (std::size_t i = 0; i < pools.size(); ++i) {
    const auto& [pool, profile] = pools[i];
    const bool secret = profile->edition == prov::Edition::secret;
    visit_pool(conn, pool, !secret, false,
               [&, i, &profile = profile](const MappingEntry& e) { found.visit(i, *profile, e); });
  }
  const std::size_t shared = found.shared_macs();

  Report report;
  report.summary = {{"pools", pool_list},
                    {"entries", found.entries()},
                    {"problems", std::uint64_t{found.problems().size()}},
                    {"shared_macs", std::uint64_t{shared}}};
  const bool boards_write = st.settings.user[0] != '\0' && report_rights(conn, st, report);
  report.sections.push_back(problems_section(found.problems()));
  report.sections.push_back(duplicates_section(found.shared()));
  // A block's mark below an address in use: assign refuses to run until it is mended.
  std::optional<Section> lost = lost_marks_section(conn, st);
  const bool marks_lost = lost && !lost->rows.empty();
  if (marks_lost) {
    for (const auto& row : lost->rows) {
      std::fprintf(stderr,
                   "provctl: check: the block %s has handed out %llu addresses, but %s in it is in use\n",
                   std::get<std::string>(row[0]).c_str(),
                   static_cast<unsigned long long>(std::get<std::uint64_t>(row[1])),
                   std::get<std::string>(row[2]).c_str());
    }
  }
  if (lost) report.sections.push_back(std::move(*lost));
  // Behind sentinels: the master reached, its replicas with their lag, each sentinel's view.
  if (st.settings.sentinel.in_use) {
    for (Section& s : topology_sections(read_topology(conn, st))) report.sections.push_back(std::move(s));
  }
  render(report, parse_format(o.format), stdout);
  // An empty pool while another profile's holds entries: most likely the wrong --profile.
  if (!o.all_pools && found.entries() == 0) {
    std::fflush(stdout);
    const std::string line = other_profiles_line("pool", st.pool, other_pools(conn, st), "entry", "entries");
    if (!line.empty()) std::fprintf(stderr, "provctl: check: %s\n", line.c_str());
  }
  return found.problems().empty() && shared == 0 && !boards_write && !marks_lost ? kExitOk : kExitFindings;
}

}  // namespace provctl::check_cmd
