// provctl report: reads the audit list in pages, oldest first, into the shared in-memory
// aggregate, compares it with today's mapping and prints counts and findings.
#include <CLI/CLI.hpp>

#include "audit_aggregate.h"
#include "audit_list.h"
#include "commands.h"
#include "mapping.h"
#include "render.h"
#include "report_sections.h"

namespace provctl::report_cmd {

CLI::App* add(CLI::App& app, Options& o) {
  CLI::App* cmd = app.add_subcommand("report", "Counts and findings of the audit trail");
  cmd->add_option("--since", o.since, "From this China Standard Time: YYYY-MM-DD or 'YYYY-MM-DD HH:MM:SS'")
      ->check([](const std::string& s) { return check_time_bound(s); });
  cmd->add_option("--until", o.until, "Up to this time (a date alone: to the end of that day)")
      ->check([](const std::string& s) { return check_time_bound(s); });
  cmd->add_option("--batch", o.batch, "One batch: its own list, its history");
  cmd->add_option("--format", o.format, "table, csv or json")->check(CLI::IsMember({"table", "csv", "json"}));
  return cmd;
}

int run(const Options& o) {
  const Station st = resolve_station(o.global);
  const Connection conn(st);
  AggregateOptions ao;
  ao.since = o.since;
  ao.until = o.until;
  ao.keep_last = o.batch.empty() ? 0 : kHistoryKept;
  AuditAggregate agg(ao);
  AuditListReader reader(o.batch.empty() ? st.audit_key : st.audit_key + ":" + o.batch);
  reader.read_new(
      conn, [&](std::string_view text) { agg.feed(text); }, [&](std::uint64_t n) { agg.reserve(n); });
  lookup_batches(
      conn, st, agg.batch_count(), [&](std::size_t index) { return agg.batch_at(index); },
      [&](std::size_t index, std::optional<Mac> mac) {
        if (mac) agg.set_mapped_at(index, *mac);
      });

  Report report = aggregate_report(agg, reader.key(), true);
  if (!o.batch.empty()) report.sections.push_back(history_section(agg));
  render(report, parse_format(o.format), stdout);
  return report_has_findings(report) ? kExitFindings : kExitOk;
}

}  // namespace provctl::report_cmd
