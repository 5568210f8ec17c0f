/*
 * Copies the figures of an AuditAggregate into the text cells of the sections that render writes.
 * aggregate_report fixes the order per_day, per_note, findings; the per_hour and history sections
 * are built apart, for a caller to append. report_has_findings knows its section by name, so that
 * name must match the one in findings_section.
 */
#include "report_sections.h"

namespace provctl {

Section findings_section(const std::vector<Finding>& findings) {
  Section s{"findings",
            {"kind", "mac", "batch", "time", "other_batch", "other_mac", "other_time", "detail"},
            {},
            {}};
  for (const auto& f : findings) {
    // The cells must follow the order of the columns above, as the writers match them by position.
    s.rows.push_back({f.kind, f.mac, f.batch, f.time, f.other_batch, f.other_mac, f.other_time, f.detail});
  }
  return s;
}

Report aggregate_report(const AuditAggregate& agg, const std::string& list, bool with_mapping) {
  std::vector<Finding> findings = agg.findings();
  // Appended before the summary is built, so its findings figure includes them.
  if (with_mapping) {
    const std::vector<Finding> m = agg.mapping_findings();
    findings.insert(findings.end(), m.begin(), m.end());
  }
  Report r;
  r.summary = {{"list", printable(list)},
               {"records", std::to_string(agg.records())},
               {"malformed", std::to_string(agg.malformed())},
               {"findings", std::to_string(findings.size())}};
  Section day{"per_day", {"day", "count"}, {false, true}, {}};
  for (const auto& [k, v] : agg.per_day()) day.rows.push_back({k, std::to_string(v)});
  Section note{"per_note", {"note", "count"}, {false, true}, {}};
  for (const auto& [k, v] : agg.per_note()) note.rows.push_back({printable(k), std::to_string(v)});
  r.sections.push_back(std::move(day));
  r.sections.push_back(std::move(note));
  r.sections.push_back(findings_section(findings));
  return r;
}

Section per_hour_section(const AuditAggregate& agg) {
  Section s{"per_hour", {"hour", "count"}, {false, true}, {}};
  // A key ending in the hour 13 is shown with 13:00 at its end.
  for (const auto& [k, v] : agg.per_hour()) s.rows.push_back({k + ":00", std::to_string(v)});
  return s;
}

Section history_section(const AuditAggregate& agg) {
  Section s{"history", {"time", "batch", "mac", "note"}, {}, {}};
  for (const auto& text : agg.last()) {
    // last() gives the records as raw text, so each is parsed again here.
    const auto rec = parse_audit_record(text);
    if (rec) {
      s.rows.push_back(
          {std::string(rec->ts), std::string(rec->batch), std::string(rec->mac_text), printable(rec->note)});
    }
  }
  return s;
}

// Also false when the section is absent, so ask before keep_only_section narrows the report.
bool report_has_findings(const Report& report) {
  for (const auto& s : report.sections) {
    if (s.name == "findings" && !s.rows.empty()) return true;
  }
  return false;
}

}  // namespace provctl
