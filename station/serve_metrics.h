// The dashboard's figures for a monitoring system: the Prometheus text exposition format
// 0.0.4 or OpenMetrics 1.0, chosen by the scraper's Accept header, and the answers of the
// health checks. Every name carries one prefix and its base unit, counters end in _total,
// build data is an _info series, and no label takes a value from the records (no batch,
// no MAC): a note outside the boards' own three is counted as "other". Pure.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace provctl::serve {

inline constexpr const char* kMetricsPrefix = "provctl_";

// The figures of one scrape, taken at once under the dashboard's lock.
struct MetricsSnapshot {
  std::string version;                            // the build's version
  std::uint64_t boards_provisioned = 0;           // distinct batches with a record
  std::map<std::string, std::uint64_t> per_note;  // counted records by note ("" : none)
  std::uint64_t malformed = 0;                    // records that are no audit record
  std::map<std::string, std::uint64_t> findings;  // open findings by kind
  bool service_up = false;                        // the last read of the mapping service succeeded
  double since_good_read = -1;                    // seconds; < 0: no good read yet
  double newest_record_age = -1;                  // seconds; < 0: no record yet
  bool mapping_known = false;                     // the mapping summary was read at least once
  std::uint64_t mapping_rows_loaded = 0;
  std::uint64_t mapping_rows_left = 0;
  // Each address block's addresses left, by block name, once the station has blocks
  // (written as provctl_address_block_addresses_left{block="NAME"}).
  std::map<std::string, std::uint64_t> block_addresses_left;
};

enum class MetricsFormat { prometheus_text, openmetrics };

// The format an Accept header asks for: OpenMetrics 1.0 where it is preferred (by its q)
// over the text format, the text format otherwise (also for no header, */*, or nothing
// that can be served).
MetricsFormat metrics_format(std::string_view accept);
// The Content-Type of an answer in that format.
const char* metrics_content_type(MetricsFormat format);
// The exposition of the snapshot; OpenMetrics ends in "# EOF".
std::string metrics_text(const MetricsSnapshot& s, MetricsFormat format);

// The health checks: their status (200 or 503) and one line of text, or with verbose one
// line per check before it.
struct HealthAnswer {
  int status = 200;
  std::string body;
};
HealthAnswer live_answer(bool verbose);
// ready: the last read of the mapping service succeeded, since_good_read seconds ago (< 0:
// none yet), within interval seconds. The answers are given without a token, so they name
// no host, address or error text of the mapping service.
HealthAnswer ready_answer(bool service_up, double since_good_read, double interval, bool verbose);

}  // namespace provctl::serve
