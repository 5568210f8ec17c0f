// The line dashboard's state: the audit aggregate fed with only the records pushed since
// the last poll, the mapping summary refreshed now and then, and whether the mapping
// service answers; plus its JSON views. The poller thread owns the connection; the web
// server's threads read under the same mutex and never touch the mapping service.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "audit_aggregate.h"
#include "audit_list.h"
#include "mapping_check.h"
#include "render.h"
#include "serve_metrics.h"
#include "serve_request.h"
#include "station.h"

namespace provctl::serve {

inline constexpr std::uint32_t kRateWindow = 600;  // seconds: "the last 10 minutes"
inline constexpr std::size_t kFindingsShown = 200;

struct MappingSummary {
  bool known = false;  // false until the first refresh
  std::uint64_t loaded = 0;
  std::uint64_t used = 0;  // rows whose batch has an audit record
  std::string refreshed;   // China Standard Time of the last refresh
  std::string error;       // why the last refresh failed; empty when it did not
  // What provctl check finds in it: values a board would refuse or misread, MACs that
  // two or more batches hold. checked is false where the check is not run (the secret
  // form: it would read the secrets); check_note says why.
  bool checked = false;
  std::uint64_t problems = 0;
  std::uint64_t shared_macs = 0;
  std::string check_note;
};

struct ServiceState {
  bool reachable = false;
  std::string last_good_read;  // China Standard Time; empty before the first
  std::string error;
  std::string down_since;  // China Standard Time of the first failed read of this outage
};

// Distinct batches with a record on the records' day "today" (YYYY-MM-DD), fed in list
// order: the boards provisioned that day.
class DayBatches {
 public:
  void feed(std::string_view day, std::string_view batch);
  std::size_t count(std::string_view today) const { return today == day_ ? batches_.size() : 0; }

 private:
  std::string day_;
  std::unordered_set<std::string> batches_;
};

inline constexpr const char* kFindingMappingValue = "mapping-value";
inline constexpr const char* kFindingMappingSharedMac = "mapping-shared-mac";

// The views, pure. now is on the records' clock (prov::record_clock).
// boards_today: distinct batches with a record today (DayBatches).
nlohmann::ordered_json summary_view(const AuditAggregate& agg, std::uint32_t now, const std::string& list,
                                    const MappingSummary& mapping, const ServiceState& service,
                                    std::size_t findings, bool loading, std::uint64_t boards_today);
// The findings of a mapping check as dashboard findings.
std::vector<Finding> mapping_check_findings(const std::vector<MappingProblem>& problems,
                                            const std::vector<SharedMac>& shared);
// The first shown findings, those of the records themselves (a MAC given twice, a batch
// given two MACs) ahead of the others, and the total.
nlohmann::ordered_json findings_view(std::vector<Finding> findings, std::size_t shown);
// One page of records, newest first; next is the cursor of the following page, or null.
nlohmann::ordered_json records_view(const std::vector<KeptRecord>& page, bool more);

// Text of a view for an HTTP body (bytes that are no UTF-8 replaced).
std::string json_text(const nlohmann::ordered_json& j);

struct DashboardOptions {
  double poll_seconds = 1.0;
  double mapping_seconds = 15.0;  // least time between mapping refreshes
};

class Dashboard {
 public:
  Dashboard(Station station, DashboardOptions options);

  // Polls until stop(): the history once, then only new records.
  void run();
  void stop();

  std::string summary_json() const;
  std::string findings_json() const;
  std::string records_json(const RecordsQuery& query) const;
  // The figures for /metrics and /readyz, taken at once (the version left to the caller).
  MetricsSnapshot metrics() const;

 private:
  void poll(std::optional<Connection>& conn);
  void refresh_mapping(const Connection& conn);
  void publish();  // with mu_ held
  AggregateOptions aggregate_options() const;

  const Station station_;
  const DashboardOptions options_;
  AuditListReader reader_;  // poller thread only
  std::chrono::steady_clock::time_point next_mapping_{};

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  AuditAggregate agg_;
  std::vector<Finding> mapping_findings_;
  std::vector<Finding> mapping_check_findings_;
  DayBatches day_batches_;
  MappingSummary mapping_;
  ServiceState service_;
  bool loading_ = true;
  bool findings_changed_ = true;
  std::size_t findings_total_ = 0;
  std::map<std::string, std::uint64_t> findings_by_kind_;
  std::optional<std::chrono::steady_clock::time_point> last_good_read_;
  std::string summary_;
  std::string findings_;
};

}  // namespace provctl::serve
