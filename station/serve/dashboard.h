// The line dashboard's state: the audit aggregate fed with only the records pushed since
// the last poll, the mapping summary refreshed now and then, and whether the mapping
// service answers; its JSON views are built by dashboard_view.h. The poller thread owns the
// connection; the web server's threads read under the same mutex, and only a board search
// (one at a time) reads the mapping service, over a connection of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audit_aggregate.h"
#include "audit_list.h"
#include "dashboard_view.h"
#include "serve_metrics.h"
#include "serve_request.h"
#include "station.h"

namespace provctl::serve {

struct DashboardOptions {
  double poll_seconds = 1.0;
  double mapping_seconds = 15.0;  // least time between mapping refreshes
  std::uint32_t stop_after = kStopAfter;
  std::time_t clock_offset = 0;  // seconds added to the system clock (a test build's clock)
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
  std::string findings_csv() const;
  // One board's history, as provctl report --batch reads it (its own list), and what the
  // mapping holds for it: for a batch, or for a MAC the batches of the kept records that
  // carry it. Read over a connection of the request's own, one search at a time: nullopt
  // while another one runs. Throws Failure when the mapping service cannot be read.
  std::optional<std::string> board_json(const std::string& query) const;
  std::string records_csv() const;  // the kept records (kRecordsKept) of the shift's span
  // The figures for /metrics and /readyz, taken at once (the version left to the caller).
  MetricsSnapshot metrics() const;

 private:
  void poll(std::optional<Connection>& conn);
  void refresh_mapping(const Connection& conn);
  void publish();  // with mu_ held
  AggregateOptions aggregate_options() const;
  std::uint32_t clock_now() const;  // on the records' clock

  const Station station_;
  const DashboardOptions options_;
  AuditListReader reader_;  // poller thread only
  std::chrono::steady_clock::time_point next_mapping_{};

  mutable std::mutex search_mu_;  // one search at a time
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  AuditAggregate agg_;
  std::vector<Finding> mapping_findings_;
  std::vector<Finding> mapping_check_findings_;
  std::vector<Finding> record_findings_;  // record_findings(), the first kRecordFindingsKept
  DayBatches day_batches_;
  MappingSummary mapping_;
  ServiceState service_;
  OutageLog outages_;
  std::string server_;  // host:port of the mapping service last reached, or as set
  bool loading_ = true;
  bool findings_changed_ = true;
  std::size_t findings_total_ = 0;
  std::map<std::string, std::uint64_t> findings_by_kind_;
  std::optional<std::chrono::steady_clock::time_point> last_good_read_;
  std::string summary_;
  std::string findings_;
  std::vector<Finding> all_findings_;
};

}  // namespace provctl::serve
