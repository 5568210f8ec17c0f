// provctl report: reads the audit list in pages, oldest first, into the shared in-memory
// aggregate, compares it with today's mapping and prints counts and findings; or, with
// --records, the records themselves as they are read.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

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
  cmd->add_option("--section", o.section,
                  "Only this section: summary, per_day, per_note, findings (history with --batch)");
  cmd->add_flag("--records", o.records, "List the records themselves (time, batch, mac, note), oldest first");
  cmd->footer(kExitStatusHelp);
  return cmd;
}

namespace {

// Prints each record as it is read, so that a list of any length needs no memory.
class RecordsOut {
 public:
  explicit RecordsOut(Format format) : format_(format) {
    if (format_ == Format::csv) std::printf("time,batch,mac,note,malformed\n");
    if (format_ == Format::json) std::printf("{\n  \"records\": [");
    if (format_ == Format::table) std::printf("  %-19s  %-16s  %-17s  %s\n", "time", "batch", "mac", "note");
  }
  void record(const std::optional<prov::AuditRecord>& rec, std::string_view text) {
    const std::string time = rec ? std::string(rec->ts) : "";
    const std::string batch = rec ? printable(rec->batch) : "";
    const std::string mac = rec ? printable(rec->mac_text) : "";
    const std::string note = rec ? printable(rec->note) : "";
    const std::string malformed = rec ? "" : printable(text);
    switch (format_) {
      case Format::csv:
        std::printf("%s,%s,%s,%s,%s\n", csv_field(time).c_str(), csv_field(batch).c_str(),
                    csv_field(mac).c_str(), csv_field(note).c_str(), csv_field(malformed).c_str());
        break;
      case Format::json: {
        // The same members in every element; a malformed record has only its text.
        const auto text_or_null = [&](const std::string& t, bool present) {
          return present ? nlohmann::ordered_json(t) : nlohmann::ordered_json();
        };
        const bool ok = rec.has_value();
        const nlohmann::ordered_json j = {{"time", text_or_null(time, ok)},
                                          {"batch", text_or_null(batch, ok)},
                                          {"mac", text_or_null(mac, ok)},
                                          {"note", text_or_null(note, ok)},
                                          {"malformed", text_or_null(malformed, !ok)}};
        std::printf("%s\n    %s", count_ == 0 ? "" : ",",
                    j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
        break;
      }
      case Format::table:
        if (rec) {
          std::printf("  %-19s  %-16s  %-17s  %s\n", time.c_str(), batch.c_str(), mac.c_str(), note.c_str());
        } else {
          std::printf("  %-19s  %s\n", "malformed", malformed.c_str());
        }
        break;
    }
    ++count_;
  }
  void finish() {
    if (format_ == Format::json) std::printf(count_ == 0 ? "]\n}\n" : "\n  ]\n}\n");
  }

 private:
  Format format_;
  std::uint64_t count_ = 0;
};

}  // namespace

int run(const Options& o) {
  if (o.records && !o.section.empty()) throw Failure("--records lists the records alone: give no --section");
  const Station st = resolve_station(o.global);
  const Connection conn(st);
  AggregateOptions ao;
  ao.since = o.since;
  ao.until = o.until;
  ao.keep_last = o.batch.empty() || o.records ? 0 : kHistoryKept;
  AuditAggregate agg(ao);
  AuditListReader reader(o.batch.empty() ? st.audit_key : st.audit_key + ":" + o.batch);
  std::optional<RecordsOut> records;
  if (o.records) records.emplace(parse_format(o.format));
  reader.read_new(
      conn,
      [&](std::string_view text) {
        const FeedResult fr = agg.feed(text);
        if (records && (fr.counted || fr.malformed)) records->record(fr.record, text);
      },
      [&](std::uint64_t n) { agg.reserve(n); });
  lookup_batches(
      conn, st, agg.batch_count(), [&](std::size_t index) { return agg.batch_at(index); },
      [&](std::size_t index, std::optional<Mac> mac) {
        if (mac) agg.set_mapped_at(index, *mac);
      });

  Report report = aggregate_report(agg, reader.key(), true);
  report.csv_one_table = true;
  if (!o.batch.empty()) report.sections.push_back(history_section(agg));
  const int status = report_has_findings(report) ? kExitFindings : kExitOk;
  if (records) {
    records->finish();
    return status;
  }
  if (!o.section.empty() && !keep_only_section(report, o.section)) {
    throw Failure("--section " + printable(o.section) + ": no such section (" + section_names(report) + ")");
  }
  render(report, parse_format(o.format), stdout);
  return status;
}

}  // namespace provctl::report_cmd
