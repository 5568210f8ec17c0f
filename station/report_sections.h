// The aggregate as report sections, the same for report, watch and the dashboard.
#pragma once

#include <string>

#include "audit_aggregate.h"
#include "render.h"

namespace provctl {

inline constexpr std::size_t kHistoryKept = 100000;

// Summary (list, records, malformed, findings) and the sections per_day, per_note and
// findings (with the mapping findings when with_mapping).
Report aggregate_report(const AuditAggregate& agg, const std::string& list, bool with_mapping);
// Counts per hour.
Section per_hour_section(const AuditAggregate& agg);
// The kept records, oldest first: time, batch, mac, note.
Section history_section(const AuditAggregate& agg);
// The columns of a finding row.
Section findings_section(const std::vector<Finding>& findings);
bool report_has_findings(const Report& report);

}  // namespace provctl
