// provctl report: reads the audit list in pages, oldest first, into the shared in-memory
// aggregate, compares it with today's mapping and prints counts and findings; or, with
// --records, the records themselves as they are read. An empty list is explained: a batch
// that nothing holds, another profile's list that holds records.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "audit_aggregate.h"
#include "audit_list.h"
#include "commands.h"
#include "mapping.h"
#include "other_profiles.h"
#include "render.h"
#include "report_sections.h"
#include "value_rules.h"

namespace provctl::report_cmd {

// Binds the options to o, which must therefore outlive the parsing. Time bounds and the format are
// checked while parsing; a section name is not, since the valid names depend on the report that
// run builds.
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

// The batch as import reads it (a serial with the profile's letter in lower case takes the
// capital); throws Failure for one no label carries.
std::string read_batch(const std::string& raw, const Station& st) {
  if (raw.empty()) return raw;
  const BatchCheck b = check_batch(raw, st.profile->serial_prefix);
  if (!b.ok) throw Failure("--batch " + printable(raw) + ": " + b.reason);
  return b.batch;
}

// Whether the mapping holds a row for batch: the hash field, or the string key the MAC
// profiles' boards fall back to. HGET and EXISTS, which the station's account may use.
bool mapping_holds(const Connection& conn, const Station& st, const std::string& batch) {
  if (conn.command({"HGET", st.pool, batch})->type != REDIS_REPLY_NIL) return true;
  if (st.secret_form) return false;
  const prov::RedisReplyPtr r = conn.command({"EXISTS", st.pool + ":" + batch});
  return r->type == REDIS_REPLY_INTEGER && r->integer > 0;
}

// After the report, for an empty list: the batch that nothing holds (a finding), and the
// other profiles' lists that hold records. Returns whether a finding was said.
bool say_what_an_empty_list_means(const Connection& conn, const Station& st, const Options& o,
                                  const std::string& batch, const AuditListReader& reader) {
  if (reader.consumed() != 0) return false;
  bool finding = false;
  if (!batch.empty()) {
    const bool mapped = mapping_holds(conn, st, batch);
    const std::string said = mapped ? "no audit record holds batch " + batch +
                                          "; the mapping holds it (no board provisioned with it yet)"
                                    : "no audit record and no mapping row holds batch " + batch;
    std::fprintf(stderr, "provctl: report: %s\n", said.c_str());
    finding = !mapped;
  }
  const std::string line =
      other_profiles_line("list", reader.key(), other_audit_lists(conn, st, o.batch), "record", "records");
  if (!line.empty()) std::fprintf(stderr, "provctl: report: %s\n", line.c_str());
  return finding;
}

}  // namespace

int run(const Options& o) {
  if (o.records && !o.section.empty()) throw Failure("--records lists the records alone: give no --section");
  const Station st = resolve_station(o.global);
  const std::string batch = read_batch(o.batch, st);
  const Connection conn(st);
  AggregateOptions ao;
  ao.since = o.since;
  ao.until = o.until;
  ao.keep_last = o.batch.empty() || o.records ? 0 : kHistoryKept;
  AuditAggregate agg(ao);
  AuditListReader reader(batch.empty() ? st.audit_key : st.audit_key + ":" + batch);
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
  if (!batch.empty()) report.sections.push_back(history_section(agg));
  int status = report_has_findings(report) ? kExitFindings : kExitOk;
  if (records) {
    records->finish();
  } else {
    if (!o.section.empty() && !keep_only_section(report, o.section)) {
      throw Failure("--section " + printable(o.section) + ": no such section (" + section_names(report) +
                    ")");
    }
    render(report, parse_format(o.format), stdout);
  }
  std::fflush(stdout);
  if (say_what_an_empty_list_means(conn, st, o, batch, reader)) status = kExitFindings;
  return status;
}

}  // namespace provctl::report_cmd
