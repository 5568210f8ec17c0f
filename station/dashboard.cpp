#include "dashboard.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "mapping.h"
#include "mapping_check.h"

namespace provctl::serve {

namespace {

// Refreshes are spaced at least this many times their own duration apart, so that they
// take at most 2 % of the time however large the mapping (1 M audited batches: about a
// second of work, about every minute).
constexpr double kMappingDutyFactor = 50.0;

std::string time_text(std::uint32_t seconds) {
  return std::string(prov::timestamp_text(seconds).view());
}

std::string now_text() {
  return time_text(prov::record_clock(std::time(nullptr)));
}

nlohmann::ordered_json record_json(const KeptRecord& r) {
  nlohmann::ordered_json j;
  j["position"] = r.position;
  const std::optional<prov::AuditRecord> rec = r.record();
  if (rec) {
    j["time"] = std::string(rec->ts);
    j["batch"] = printable(rec->batch);
    j["mac"] = printable(rec->mac_text);
    j["note"] = printable(rec->note);
  } else {
    j["text"] = printable(r.text);
  }
  return j;
}

bool is_record_finding(const Finding& f) {
  return f.kind == kFindingMacTwoBatches || f.kind == kFindingBatchTwoMacs;
}

}  // namespace

void DayBatches::feed(std::string_view day, std::string_view batch) {
  if (day > day_) {
    day_ = std::string(day);
    batches_.clear();
  }
  if (day == day_) batches_.emplace(batch);
}

std::vector<Finding> mapping_check_findings(const std::vector<MappingProblem>& problems,
                                            const std::vector<SharedMac>& shared) {
  std::vector<Finding> out;
  for (const auto& p : problems) {
    const std::string batch = printable(p.batch);
    Finding f;
    f.kind = kFindingMappingValue;
    f.batch = batch;
    f.detail = "mapping " + p.pool + ": batch " + batch + " (" + source_name(p.source) + "): " + p.problem +
               " (value " + p.value + ")";
    out.push_back(std::move(f));
  }
  for (const auto& m : shared) {
    Finding f;
    f.kind = kFindingMappingSharedMac;
    f.mac = mac_to_colon(m.mac);
    f.batch = printable(m.holders.front().batch);
    std::string holders;
    for (const auto& h : m.holders) {
      const std::string batch = printable(h.batch);
      holders.append(holders.empty() ? "" : ", ")
          .append(batch)
          .append(" (")
          .append(h.pool)
          .append(" ")
          .append(source_name(h.source))
          .append(")");
      if (f.other_batch.empty() && batch != f.batch) f.other_batch = batch;
    }
    f.detail = "mapping: MAC " + f.mac + " under two or more batches: ";
    f.detail += holders;
    out.push_back(std::move(f));
  }
  return out;
}

nlohmann::ordered_json summary_view(const AuditAggregate& agg, std::uint32_t now, const std::string& list,
                                    const MappingSummary& mapping, const ServiceState& service,
                                    std::size_t findings, bool loading, std::uint64_t boards_today) {
  const std::string now_ts = time_text(now);
  const std::string today = now_ts.substr(0, 10);
  nlohmann::ordered_json j;
  j["list"] = printable(list);
  j["now"] = now_ts;
  j["today"] = today;
  j["loading"] = loading;
  j["records"] = agg.records();
  j["boards"] = agg.batch_count();
  j["malformed"] = agg.malformed();
  j["boards_today"] = boards_today;

  nlohmann::ordered_json hours = nlohmann::ordered_json::array();
  std::uint64_t today_total = 0;
  const auto& per_hour = agg.per_hour();
  auto it = per_hour.lower_bound(today);
  for (int h = 0; h < 24; ++h) {
    char key[3];
    std::snprintf(key, sizeof key, "%02d", h);
    std::uint64_t n = 0;
    if (it != per_hour.end() && it->first == today + " " + key) {
      n = it->second;
      ++it;
    }
    today_total += n;
    hours.push_back({{"hour", key}, {"count", n}});
  }
  j["today_total"] = today_total;
  j["per_hour_today"] = std::move(hours);

  const std::uint64_t recent = agg.records_since(now > kRateWindow ? now - kRateWindow : 0);
  j["last_10_minutes"] = recent;
  j["per_minute_last_10_minutes"] = static_cast<double>(recent) / (kRateWindow / 60.0);

  nlohmann::ordered_json notes = nlohmann::ordered_json::array();
  std::map<std::string, std::uint64_t> per_note = {{"auto-loop", 0}, {"legacy", 0}, {"success", 0}};
  for (const auto& [note, n] : agg.per_note()) per_note[note] += n;
  for (const auto& [note, n] : per_note) notes.push_back({{"note", printable(note)}, {"count", n}});
  j["per_note"] = std::move(notes);
  j["findings"] = findings;

  nlohmann::ordered_json m;
  m["known"] = mapping.known;
  m["rows_loaded"] = mapping.loaded;
  m["rows_used"] = mapping.used;
  m["rows_left"] = mapping.loaded > mapping.used ? mapping.loaded - mapping.used : 0;
  m["refreshed"] =
      mapping.refreshed.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(mapping.refreshed);
  m["error"] = mapping.error;
  m["checked"] = mapping.checked;
  m["problems"] = mapping.problems;
  m["shared_macs"] = mapping.shared_macs;
  m["check_note"] = mapping.check_note;
  j["mapping"] = std::move(m);

  nlohmann::ordered_json s;
  s["reachable"] = service.reachable;
  s["last_good_read"] = service.last_good_read.empty() ? nlohmann::ordered_json()
                                                       : nlohmann::ordered_json(service.last_good_read);
  s["error"] = service.error;
  s["down_since"] =
      service.down_since.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(service.down_since);
  j["service"] = std::move(s);
  return j;
}

nlohmann::ordered_json findings_view(std::vector<Finding> findings, std::size_t shown) {
  std::stable_partition(findings.begin(), findings.end(), is_record_finding);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < findings.size() && i < shown; ++i) {
    const Finding& f = findings[i];
    list.push_back({{"kind", f.kind},
                    {"mac", f.mac},
                    {"batch", printable(f.batch)},
                    {"time", f.time},
                    {"other_batch", printable(f.other_batch)},
                    {"other_mac", f.other_mac},
                    {"other_time", f.other_time},
                    {"detail", f.detail}});
  }
  nlohmann::ordered_json j;
  j["total"] = findings.size();
  j["findings"] = std::move(list);
  return j;
}

nlohmann::ordered_json records_view(const std::vector<KeptRecord>& page, bool more) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : page) list.push_back(record_json(r));
  nlohmann::ordered_json j;
  j["records"] = std::move(list);
  j["next"] = more && !page.empty() ? nlohmann::ordered_json(page.back().position) : nlohmann::ordered_json();
  return j;
}

std::string json_text(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Dashboard::Dashboard(Station station, DashboardOptions options)
    : station_(std::move(station)),
      options_(options),
      reader_(station_.audit_key),
      agg_(aggregate_options()) {
  const std::lock_guard<std::mutex> lock(mu_);
  publish();
}

AggregateOptions Dashboard::aggregate_options() const {
  AggregateOptions o;
  o.keep_last = kRecordsMax;
  o.recent_window = kRateWindow + 60;
  return o;
}

void Dashboard::stop() {
  const std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  wake_.notify_all();
}

void Dashboard::run() {
  std::optional<Connection> conn;
  const auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(options_.poll_seconds));
  for (;;) {
    poll(conn);
    std::unique_lock<std::mutex> lock(mu_);
    if (wake_.wait_for(lock, pause, [&] { return stopping_; })) return;
  }
}

void Dashboard::poll(std::optional<Connection>& conn) {
  try {
    if (!conn) {
      try {
        conn.emplace(station_);
      } catch (const Unreachable& e) {
        // The banner says what the opening's last line said.
        throw Failure(e.cause());
      }
    }
    const AuditListReader::Progress p = reader_.read_new(*conn, [&](std::string_view text) {
      const std::lock_guard<std::mutex> lock(mu_);
      const FeedResult fr = agg_.feed(text);
      if (!fr.findings.empty()) findings_changed_ = true;
      if (fr.counted) day_batches_.feed(fr.record->ts.substr(0, 10), fr.record->batch);
    });
    if (p.restarted) {
      // The list was emptied or lost: what was counted no longer stands. Start afresh.
      // The next poll reads it from its start.
      reader_ = AuditListReader(station_.audit_key);
      const std::lock_guard<std::mutex> lock(mu_);
      agg_ = AuditAggregate(aggregate_options());
      day_batches_ = DayBatches();
      mapping_findings_.clear();
      mapping_check_findings_.clear();
      findings_changed_ = true;
      next_mapping_ = {};
      return;
    }
    if (std::chrono::steady_clock::now() >= next_mapping_) refresh_mapping(*conn);
    const std::lock_guard<std::mutex> lock(mu_);
    if (!service_.reachable && !service_.error.empty()) {
      std::fprintf(stderr, "provctl: serve: the mapping service answers again\n");
    }
    service_.reachable = true;
    service_.last_good_read = now_text();
    last_good_read_ = std::chrono::steady_clock::now();
    service_.error.clear();
    service_.down_since.clear();
    loading_ = false;
    publish();
  } catch (const Failure& e) {
    conn.reset();
    const std::lock_guard<std::mutex> lock(mu_);
    const std::string why = e.what()[0] != '\0' ? e.what() : "mapping service unreachable";
    if (service_.reachable || service_.error.empty()) {
      std::fprintf(stderr, "provctl: serve: %s; retrying every second\n", why.c_str());
    }
    if (service_.down_since.empty()) service_.down_since = now_text();
    service_.reachable = false;
    service_.error = why;
    publish();
  }
}

void Dashboard::refresh_mapping(const Connection& conn) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> batches;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    batches = agg_.batches();
  }
  std::vector<std::optional<Mac>> found(batches.size());
  const auto keep = [&](std::size_t index, std::optional<Mac> mac) { found[index] = mac; };
  MappingSummary m;
  m.known = true;
  std::vector<Finding> check_findings;
  prov::RedisReplyPtr hlen = conn.command({"HLEN", station_.pool});
  if (hlen->type == REDIS_REPLY_INTEGER && hlen->integer > 0)
    m.loaded = static_cast<std::uint64_t>(hlen->integer);
  if (station_.secret_form) {
    try {
      lookup_batches_mac_part(conn, station_, batches, keep);
    } catch (const Failure& e) {
      // A server that refuses scripts: no comparison rather than reading the secrets.
      if (conn.broken()) throw;
      m.error = std::string("rows used unknown: ") + e.what();
    }
  } else {
    lookup_batches(conn, station_, batches, keep);
    // What provctl check would find in this pool.
    MappingCheck check({station_.pool});
    m.loaded += visit_pool(conn, station_.pool, true, false,
                           [&](const MappingEntry& e) { check.visit(0, *station_.profile, e); });
    m.checked = true;
    m.problems = check.problems().size();
    m.shared_macs = check.shared_macs();
    check_findings = mapping_check_findings(check.problems(), check.shared());
  }
  if (station_.secret_form)
    m.check_note = "not checked here: the dashboard never reads a secret (provctl check does)";
  for (const auto& f : found) m.used += f ? 1 : 0;
  m.refreshed = now_text();

  const std::lock_guard<std::mutex> lock(mu_);
  agg_.forget_mapping();
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (found[i]) agg_.set_mapped_at(i, *found[i]);
  }
  mapping_findings_ = m.error.empty() ? agg_.mapping_findings(batches.size()) : std::vector<Finding>{};
  mapping_check_findings_ = std::move(check_findings);
  mapping_ = std::move(m);
  findings_changed_ = true;
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  next_mapping_ =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(std::max(options_.mapping_seconds, took * kMappingDutyFactor)));
}

void Dashboard::publish() {
  if (findings_changed_) {
    std::vector<Finding> all = agg_.findings();
    all.insert(all.end(), mapping_findings_.begin(), mapping_findings_.end());
    all.insert(all.end(), mapping_check_findings_.begin(), mapping_check_findings_.end());
    findings_total_ = all.size();
    findings_by_kind_.clear();
    for (const Finding& f : all) ++findings_by_kind_[f.kind];
    findings_ = json_text(findings_view(std::move(all), kFindingsShown));
    findings_changed_ = false;
  }
  summary_ = json_text(summary_view(
      agg_, prov::record_clock(std::time(nullptr)), station_.audit_key, mapping_, service_, findings_total_,
      loading_, day_batches_.count(time_text(prov::record_clock(std::time(nullptr))).substr(0, 10))));
}

std::string Dashboard::summary_json() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return summary_;
}

std::string Dashboard::findings_json() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return findings_;
}

std::string Dashboard::records_json(const RecordsQuery& query) const {
  std::vector<KeptRecord> page;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    page = agg_.last_before(query.before, query.limit + 1);
  }
  const bool more = page.size() > query.limit;
  if (more) page.pop_back();
  return json_text(records_view(page, more));
}

MetricsSnapshot Dashboard::metrics() const {
  const auto now = std::chrono::steady_clock::now();
  const std::uint32_t record_now = prov::record_clock(std::time(nullptr));
  MetricsSnapshot m;
  const std::lock_guard<std::mutex> lock(mu_);
  m.boards_provisioned = agg_.batch_count();
  m.per_note = agg_.per_note();
  m.malformed = agg_.malformed();
  m.findings = findings_by_kind_;
  m.service_up = service_.reachable;
  if (last_good_read_) m.since_good_read = std::chrono::duration<double>(now - *last_good_read_).count();
  const auto& last = agg_.last();
  for (auto it = last.rbegin(); it != last.rend(); ++it) {
    const std::optional<prov::AuditRecord> rec = it->record();
    if (!rec) continue;
    m.newest_record_age = record_now > rec->seconds ? static_cast<double>(record_now - rec->seconds) : 0.0;
    break;
  }
  m.mapping_known = mapping_.known;
  m.mapping_rows_loaded = mapping_.loaded;
  m.mapping_rows_left = mapping_.loaded > mapping_.used ? mapping_.loaded - mapping_.used : 0;
  return m;
}

}  // namespace provctl::serve
