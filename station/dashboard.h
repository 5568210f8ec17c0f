// The line dashboard's state: the audit aggregate fed with only the records pushed since
// the last poll, the mapping summary refreshed now and then, and whether the mapping
// service answers; plus its JSON views. The poller thread owns the connection; the web
// server's threads read under the same mutex, and only a board search (one at a time)
// reads the mapping service, over a connection of its own.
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
#include "mac_block.h"
#include "mapping_check.h"
#include "render.h"
#include "serve_metrics.h"
#include "serve_request.h"
#include "station.h"

namespace provctl::serve {

inline constexpr std::uint32_t kRateWindow = 600;  // seconds: "the last 10 minutes"
inline constexpr std::size_t kFindingsShown = 400;
inline constexpr std::size_t kFindingsShownPerKind = 50;
inline constexpr std::uint32_t kStopAfter = 300;    // seconds without a record: the line has stopped
inline constexpr std::uint32_t kShiftBin = 600;     // the chart's bins: 10 minutes
inline constexpr std::size_t kShiftBins = 72;       // the last 12 hours, the current bin the last
inline constexpr std::uint32_t kAheadAllowed = 60;  // a record dated later than this past now: a finding
inline constexpr std::size_t kRecordFindingsKept = 1000;
// Records kept for the pages, the search and the download: about 12 hours of a board every
// 2 seconds (some 3 MB).
inline constexpr std::size_t kRecordsKept = 25000;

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
  // The site's MAC blocks (not read in the secret form, whose station assigns nothing).
  BlocksSummary blocks;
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

// The mapping service's outages of the shift: each from its first failed read to the
// first good one after, with the cause and the server it was read from; those that ended
// before the shift's span are dropped.
struct Outage {
  std::string start;  // China Standard Time
  std::string end;    // empty while it goes on
  std::string cause;
  std::string server;  // host:port
};

class OutageLog {
 public:
  static constexpr std::size_t kKept = 100;  // the newest
  // A failed read at "at": a new outage unless one goes on.
  void down(const std::string& at, const std::string& cause, const std::string& server);
  // A good read at "at": the outage going on ends.
  void up(const std::string& at);
  // Drops the outages that ended before since.
  void forget_before(const std::string& since);
  const std::vector<Outage>& outages() const { return outages_; }

 private:
  std::vector<Outage> outages_;
};

nlohmann::ordered_json outages_view(const OutageLog& log);

inline constexpr const char* kFindingMappingValue = "mapping-value";
inline constexpr const char* kFindingMappingSharedMac = "mapping-shared-mac";
inline constexpr const char* kFindingBlocksLow = "mac-blocks-low";
inline constexpr const char* kFindingDefaultMac = "default-mac";
inline constexpr const char* kFindingDatedAhead = "dated-ahead";

// What a record alone shows that the aggregate does not look for: the factory default MAC
// (default_mac: the profile's, empty for none), a date more than kAheadAllowed seconds
// after now (the board's clock and the station's disagree).
std::vector<Finding> record_findings(const prov::AuditRecord& rec, std::uint32_t now,
                                     std::string_view default_mac);

// The line's state and the shift's chart, from the recent window of agg: "running",
// "slow" (the last 10 minutes under half the shift's usual 10 minutes, or no record for
// more than half of stop_after), "stopped" (no record for longer than stop_after) or
// "idle" (no record in the last 12 hours: no shift on); the newest record's time and age;
// kShiftBins bins of kShiftBin seconds ending with now's; the stops longer than
// stop_after among them, the one going on included (its end null).
nlohmann::ordered_json shift_view(const AuditAggregate& agg, std::uint32_t now, std::uint32_t stop_after);

// The views, pure. now is on the records' clock (prov::record_clock).
// boards_today: distinct batches with a record today (DayBatches).
nlohmann::ordered_json summary_view(const AuditAggregate& agg, std::uint32_t now, const std::string& list,
                                    const MappingSummary& mapping, const ServiceState& service,
                                    std::size_t findings, bool loading, std::uint64_t boards_today,
                                    std::uint32_t stop_after = kStopAfter,
                                    const OutageLog* outages = nullptr);
// The findings of a mapping check as dashboard findings.
std::vector<Finding> mapping_check_findings(const std::vector<MappingProblem>& problems,
                                            const std::vector<SharedMac>& shared);
// The first shown findings, at most per_kind of each kind, newest first, those of the
// records themselves (a MAC given twice, a batch given two MACs, the factory default MAC,
// a date ahead of the station) ahead of the others; the total and the count of each kind.
nlohmann::ordered_json findings_view(std::vector<Finding> findings, std::size_t shown,
                                     std::size_t per_kind = SIZE_MAX);
// One page of records, newest first; next is the cursor of the following page, or null.
nlohmann::ordered_json records_view(const std::vector<KeptRecord>& page, bool more);

// The findings as `report --format csv --section findings` gives them: its header and
// columns, a row each.
std::string findings_csv(const std::vector<Finding>& findings);
// Records (oldest first) as `report --records --format csv` gives them, those dated at or
// after since only (a malformed record is kept: it has no date).
std::string records_csv(const std::vector<KeptRecord>& newest_first, const std::string& since);

// Whether text is a batch or a MAC a search may name: 1 to 64 of A-Z a-z 0-9 _ - :.
bool search_text_ok(std::string_view text);

// Text of a view for an HTTP body (bytes that are no UTF-8 replaced).
std::string json_text(const nlohmann::ordered_json& j);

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
