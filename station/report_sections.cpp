/*
 * Lays out what an AuditAggregate has gathered as the summary and sections that render writes,
 * without changing the aggregate. aggregate_report builds the common report; the per-hour and
 * history sections are made apart, for a caller to append.
 */
#include "report_sections.h"

namespace provctl {

namespace {

// A key column and its count.
std::vector<Column> counted_by(const char* key) {
  return {{key, ColumnType::text}, {"count", ColumnType::count}};
}

}  // namespace

// The cells must keep the order of the eight columns, since they are matched by position.
Section findings_section(const std::vector<Finding>& findings) {
  Section s{
      "findings",
      {{"kind"}, {"mac"}, {"batch"}, {"time"}, {"other_batch"}, {"other_mac"}, {"other_time"}, {"detail"}},
      {}};
  for (const auto& f : findings) {
    s.rows.push_back({f.kind, f.mac, f.batch, f.time, f.other_batch, f.other_mac, f.other_time, f.detail});
  }
  return s;
}

Report aggregate_report(const AuditAggregate& agg, const std::string& list, bool with_mapping) {
  std::vector<Finding> findings = agg.findings();
  if (with_mapping) {
    // Report's run gives agg the mapped MACs before it asks for these; they follow the aggregate's
    // own findings.
    const std::vector<Finding> m = agg.mapping_findings();
    findings.insert(findings.end(), m.begin(), m.end());
  }
  Report r;
  // Counted after the mapping findings are joined, so the figure equals the rows of the findings
  // section.
  r.summary = {{"list", printable(list)},
               {"records", agg.records()},
               {"malformed", agg.malformed()},
               {"findings", std::uint64_t{findings.size()}}};
  Section day{"per_day", counted_by("day"), {}};
  for (const auto& [k, v] : agg.per_day()) day.rows.push_back({k, v});
  Section note{"per_note", counted_by("note"), {}};
  for (const auto& [k, v] : agg.per_note()) note.rows.push_back({printable(k), v});
  r.sections.push_back(std::move(day));
  r.sections.push_back(std::move(note));
  r.sections.push_back(findings_section(findings));
  return r;
}

Section per_hour_section(const AuditAggregate& agg) {
  Section s{"per_hour", counted_by("hour"), {}};
  for (const auto& [k, v] : agg.per_hour()) s.rows.push_back({k + ":00", v});
  return s;
}

Section history_section(const AuditAggregate& agg) {
  Section s{"history", {{"time"}, {"batch"}, {"mac"}, {"note"}}, {}};
  for (const auto& kept : agg.last()) {
    const std::optional<prov::AuditRecord> rec = kept.record();
    // A kept entry that yields no record is skipped, so there may be fewer rows than entries.
    if (rec) {
      s.rows.push_back(
          {std::string(rec->ts), std::string(rec->batch), std::string(rec->mac_text), printable(rec->note)});
    }
  }
  return s;
}

// Goes by the section's name, so ask before keep_only_section may drop it, as report's run does
// for its exit status.
bool report_has_findings(const Report& report) {
  for (const auto& s : report.sections) {
    if (s.name == "findings" && !s.rows.empty()) return true;
  }
  return false;
}

}  // namespace provctl
