/*
 * Follows a station's audit list on one poller thread and answers the web server's threads from
 * what it has gathered. run() calls poll(), which feeds new records to the aggregate, refreshes
 * the mapping figures when due, and ends in publish(), which renders the summary and findings as
 * ready JSON texts. Readers copy those texts, or the kept records and findings, under mu_, and
 * format any copied rows after releasing it. Network work is done without mu_, so a slow mapping
 * service does not hold up pages. A board search uses a connection of its own and its own mutex.
 */
#include "dashboard.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>
#include <variant>

#include "blocks.h"
#include "mapping.h"
#include "mapping_check.h"
#include "report_sections.h"

namespace provctl::serve {

namespace {

// Refreshes are spaced at least this many times their own duration apart, so that they
// take at most 2 % of the time however large the mapping (1 M audited batches: about a
// second of work, about every minute).
constexpr double kMappingDutyFactor = 50.0;

}  // namespace

// The initialisers read earlier members: reader_ needs station_, and aggregate_options() needs
// options_, so the header must go on declaring those two first. Publishing here gives readers
// valid JSON, marked as loading, before the first poll.
Dashboard::Dashboard(Station station, DashboardOptions options)
    : station_(std::move(station)),
      options_(options),
      reader_(station_.audit_key),
      agg_(aggregate_options()) {
  const std::lock_guard<std::mutex> lock(mu_);
  // Until a connection names the server it reached: the address of the settings (none
  // with sentinels, which name the master at each opening).
  if (station_.settings.host[0] != '\0')
    server_ = std::string(station_.settings.host) + ":" + std::to_string(station_.settings.port);
  else
    server_ = "(the sentinels' master)";
  publish();
}

AggregateOptions Dashboard::aggregate_options() const {
  AggregateOptions o;
  // The recent window outlasts the chart by stop_after, so records from shortly before the chart's
  // start are still within it.
  o.keep_last = kRecordsKept;
  // The shift's chart and its stops reach back 12 hours.
  o.recent_window = static_cast<std::uint32_t>(kShiftBins) * kShiftBin + options_.stop_after;
  return o;
}

// Ages, days and shift limits use this clock; poll and refresh spacing use the steady clock, which
// a change of the system time does not move.
std::uint32_t Dashboard::clock_now() const {
  return prov::record_clock(std::time(nullptr) + options_.clock_offset);
}

// The flag is set under mu_, so run() cannot miss the wake-up between testing it and going to
// sleep. A poll already under way is not interrupted: run() returns once it ends.
void Dashboard::stop() {
  const std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  wake_.notify_all();
}

void Dashboard::run() {
  // Kept across polls and emptied by poll() after a failure, so that the next round opens a new
  // one.
  std::optional<Connection> conn;
  const auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(options_.poll_seconds));
  for (;;) {
    poll(conn);
    std::unique_lock<std::mutex> lock(mu_);
    // The wait releases mu_, so readers can get in meanwhile. The pause counts from the end of a
    // poll, so a slow poll delays the next one instead of overlapping it.
    if (wake_.wait_for(lock, pause, [&] { return stopping_; })) return;
  }
}

void Dashboard::poll(std::optional<Connection>& conn) {
  try {
    if (!conn) {
      try {
        // Opened before mu_ is taken, since connecting may take long and pages must still be
        // answered.
        conn.emplace(station_);
        const std::string reached = conn->server();
        const std::lock_guard<std::mutex> lock(mu_);
        if (!reached.empty()) server_ = reached;
      } catch (const Unreachable& e) {
        // The banner says what the opening's last line said.
        throw Failure(e.cause());
      }
    }
    const std::uint32_t now = clock_now();
    // With no profile or no default MAC the text is empty, which turns off the default-MAC test in
    // record_findings().
    const std::string_view default_mac =
        station_.profile != nullptr && station_.profile->default_mac != nullptr
            ? station_.profile->default_mac
            : "";
    // The lock is taken anew for each record rather than around the whole read, so readers get
    // their turn while a long history is loading.
    const AuditListReader::Progress p = reader_.read_new(*conn, [&](std::string_view text) {
      const std::lock_guard<std::mutex> lock(mu_);
      agg_.set_latest_credible(now + kAheadAllowed);
      const FeedResult fr = agg_.feed(text);
      if (!fr.findings.empty()) findings_changed_ = true;
      if (fr.counted && fr.record) {
        day_batches_.feed(fr.record->ts.substr(0, 10), fr.record->batch);
        for (Finding& f : record_findings(*fr.record, now, default_mac)) {
          // When the store is full, further findings are dropped and the earliest stay, which
          // bounds memory and the work of publish().
          if (record_findings_.size() >= kRecordFindingsKept) break;
          record_findings_.push_back(std::move(f));
          findings_changed_ = true;
        }
      }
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
      record_findings_.clear();
      findings_changed_ = true;
      // The epoch of the steady clock stands for "due at once", so the mapping is compared again
      // right after the list has been reread.
      next_mapping_ = {};
      return;
    }
    // Must come before the lock below: refresh_mapping() takes mu_ itself, and a std::mutex cannot
    // be locked twice by one thread. A Failure thrown there counts as an outage even though the
    // list was read.
    if (std::chrono::steady_clock::now() >= next_mapping_) refresh_mapping(*conn);
    const std::lock_guard<std::mutex> lock(mu_);
    // An error text is left only by a failed poll, so the first good poll after the start prints
    // nothing.
    if (!service_.reachable && !service_.error.empty()) {
      std::fprintf(stderr, "provctl: serve: the mapping service answers again\n");
    }
    service_.reachable = true;
    service_.last_good_read = time_text(clock_now());
    last_good_read_ = std::chrono::steady_clock::now();
    outages_.up(service_.last_good_read);
    service_.error.clear();
    service_.down_since.clear();
    loading_ = false;
    publish();
  } catch (const Failure& e) {
    conn.reset();
    const std::lock_guard<std::mutex> lock(mu_);
    // The fallback text also keeps service_.error non-empty, which the tests for a first failure
    // and for a recovery rely on.
    const std::string why = e.what()[0] != '\0' ? e.what() : "mapping service unreachable";
    // True only for the first failure of an outage; later ones find reachable false and an error
    // set, so the log gets one line per outage and not one per poll.
    if (service_.reachable || service_.error.empty()) {
      std::fprintf(stderr, "provctl: serve: %s; retrying every second\n", why.c_str());
    }
    if (service_.down_since.empty()) service_.down_since = time_text(clock_now());
    outages_.down(time_text(clock_now()), why, server_);
    service_.reachable = false;
    service_.error = why;
    publish();
  }
}

// Copies the batch names under mu_, asks the server without it, then stores the results under it
// again; the caller must not hold mu_. Index i of found stands for batch i of the aggregate, which
// holds because only the poller thread feeds or replaces agg_. If a read throws, next_mapping_ is
// unchanged and the refresh stays due.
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
    m.blocks = blocks_summary(conn);
    if (m.blocks.low) check_findings.push_back(blocks_low_finding(m.blocks));
  }
  if (station_.secret_form)
    m.check_note = "not checked here: the dashboard never reads a secret (provctl check does)";
  // A batch counts as used when the lookup gave a MAC for it.
  for (const auto& f : found) m.used += f ? 1 : 0;
  m.refreshed = time_text(clock_now());

  const std::lock_guard<std::mutex> lock(mu_);
  // Earlier results go first, otherwise a batch whose mapping has since been removed would keep
  // its old MAC.
  agg_.forget_mapping();
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (found[i]) agg_.set_mapped_at(i, *found[i]);
  }
  // After a failed lookup found is incomplete, and comparing with it would report batches wrongly,
  // so no findings are made.
  mapping_findings_ = m.error.empty() ? agg_.mapping_findings(batches.size()) : std::vector<Finding>{};
  mapping_check_findings_ = std::move(check_findings);
  mapping_ = std::move(m);
  findings_changed_ = true;
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The longer of the two spacings wins: with the default 15 s, a refresh of 0.1 s gives 5 s and
  // so waits 15 s, while one of 1 s waits 50 s.
  next_mapping_ =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(std::max(options_.mapping_seconds, took * kMappingDutyFactor)));
}

void Dashboard::publish() {
  const std::uint32_t now = clock_now();
  // The comparison keeps the unsigned subtraction from wrapping when the clock is smaller than the
  // shift's length.
  outages_.forget_before(time_text(now > kShiftBins * kShiftBin ? now - kShiftBins * kShiftBin : 0));
  // Sorting and rendering the findings is costly, so it is done only after a change; the summary
  // carries the current time and is rendered at each call.
  if (findings_changed_) {
    std::vector<Finding> all = agg_.findings();
    all.insert(all.end(), record_findings_.begin(), record_findings_.end());
    all.insert(all.end(), mapping_findings_.begin(), mapping_findings_.end());
    all.insert(all.end(), mapping_check_findings_.begin(), mapping_check_findings_.end());
    findings_total_ = all.size();
    // Copied before findings_view() consumes the vector: the CSV download gives the full set, the
    // JSON a capped one.
    all_findings_ = all;
    findings_by_kind_.clear();
    for (const Finding& f : all) ++findings_by_kind_[f.kind];
    findings_ = json_text(findings_view(std::move(all), kFindingsShown, kFindingsShownPerKind));
    findings_changed_ = false;
  }
  summary_ = json_text(
      summary_view(agg_, clock_now(), station_.audit_key, mapping_, service_, findings_total_, loading_,
                   day_batches_.count(time_text(clock_now()).substr(0, 10)), options_.stop_after, &outages_));
}

std::string Dashboard::summary_json() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return summary_;
}

std::string Dashboard::findings_json() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return findings_;
}

std::string Dashboard::findings_csv() const {
  std::vector<Finding> all;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    all = all_findings_;
  }
  // The qualifier is needed, since the member of the same name hides the free function.
  return serve::findings_csv(all);
}

std::string Dashboard::records_csv() const {
  std::vector<KeptRecord> page;
  const std::uint32_t now = clock_now();
  const std::uint32_t span = static_cast<std::uint32_t>(kShiftBins - 1) * kShiftBin;
  // Rounds down to the start of the current bin, as shift_view() does, so the download covers the
  // same span as the chart.
  const std::uint32_t current = now - now % kShiftBin;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    page = agg_.last_before(UINT64_MAX, kRecordsKept);
  }
  return serve::records_csv(page, time_text(current > span ? current - span : 0));
}

std::optional<std::string> Dashboard::board_json(const std::string& query) const {
  // Trying the lock instead of waiting keeps web threads from queueing behind a slow search; the
  // caller gets nullopt at once.
  const std::unique_lock<std::mutex> one(search_mu_, std::try_to_lock);
  if (!one.owns_lock()) return std::nullopt;
  constexpr std::size_t kBoardsShown = 5;
  nlohmann::ordered_json j;
  j["query"] = query;
  std::vector<std::string> batches;
  Mac wanted = 0;
  // Whatever parses as a colon-separated MAC is searched as one; any other text is taken as a
  // batch.
  if (mac_from_colon(query, wanted)) {
    j["by"] = "mac";
    std::vector<KeptRecord> kept;
    {
      const std::lock_guard<std::mutex> lock(mu_);
      kept = agg_.last_before(UINT64_MAX, kRecordsKept);
    }
    for (const KeptRecord& k : kept) {
      const std::optional<prov::AuditRecord> rec = k.record();
      Mac mac = 0;
      if (!rec || !mac_from_colon(rec->mac_text, mac) || mac != wanted) continue;
      if (std::find(batches.begin(), batches.end(), rec->batch) == batches.end())
        batches.emplace_back(rec->batch);
      // The records come newest first, so the batches kept are those that used this MAC most
      // recently.
      if (batches.size() == kBoardsShown) break;
    }
  } else {
    j["by"] = "batch";
    batches.push_back(query);
  }
  const Connection conn(station_);
  std::vector<std::optional<Mac>> mapped(batches.size());
  // In the secret form no lookup is made, and mapped_mac stays null for each board.
  if (!station_.secret_form) {
    lookup_batches(conn, station_, batches, [&](std::size_t i, std::optional<Mac> mac) { mapped[i] = mac; });
  }
  nlohmann::ordered_json boards = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < batches.size(); ++i) {
    AggregateOptions ao;
    ao.keep_last = kRecordsMax;
    AuditAggregate one_board(ao);
    // Each board has a list of its own, named by the audit key, a colon and the batch. A new
    // reader starts at its beginning, so one read gives the whole history.
    AuditListReader reader(station_.audit_key + ":" + batches[i]);
    reader.read_new(conn, [&](std::string_view text) { one_board.feed(text); });
    nlohmann::ordered_json history = nlohmann::ordered_json::array();
    for (const auto& row : history_section(one_board).rows) {
      // The report's own cells: time, batch, MAC and note, as text.
      const auto cell = [&](std::size_t c) { return std::get<std::string>(row[c]); };
      history.push_back({{"time", cell(0)}, {"batch", cell(1)}, {"mac", cell(2)}, {"note", cell(3)}});
    }
    boards.push_back({{"batch", printable(batches[i])},
                      {"mapped_mac", mapped[i] ? nlohmann::ordered_json(mac_to_colon(*mapped[i]))
                                               : nlohmann::ordered_json()},
                      {"records", one_board.records()},
                      {"history", std::move(history)}});
  }
  j["boards"] = std::move(boards);
  return json_text(j);
}

std::string Dashboard::records_json(const RecordsQuery& query) const {
  std::vector<KeptRecord> page;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    // One record beyond the limit is asked for to learn whether more follow: for a limit of 50,
    // getting 51 means yes, and the extra, oldest one is dropped again.
    page = agg_.last_before(query.before, query.limit + 1);
  }
  const bool more = page.size() > query.limit;
  if (more) page.pop_back();
  return json_text(records_view(page, more));
}

MetricsSnapshot Dashboard::metrics() const {
  const auto now = std::chrono::steady_clock::now();
  const std::uint32_t record_now = clock_now();
  MetricsSnapshot m;
  const std::lock_guard<std::mutex> lock(mu_);
  m.boards_provisioned = agg_.batch_count();
  m.per_note = agg_.per_note();
  m.malformed = agg_.malformed();
  m.findings = findings_by_kind_;
  m.service_up = service_.reachable;
  if (last_good_read_) m.since_good_read = std::chrono::duration<double>(now - *last_good_read_).count();
  const auto& last = agg_.last();
  // Walks back from the newest record past those that do not parse; without a parsed one the age
  // stays unset.
  for (auto it = last.rbegin(); it != last.rend(); ++it) {
    const std::optional<prov::AuditRecord> rec = it->record();
    if (!rec) continue;
    // A record dated ahead of the clock gets age 0 instead of a wrapped unsigned difference.
    m.newest_record_age = record_now > rec->seconds ? static_cast<double>(record_now - rec->seconds) : 0.0;
    break;
  }
  m.mapping_known = mapping_.known;
  m.mapping_rows_loaded = mapping_.loaded;
  m.mapping_rows_left = mapping_.loaded > mapping_.used ? mapping_.loaded - mapping_.used : 0;
  for (const BlockUse& b : mapping_.blocks.blocks) m.block_addresses_left[b.range] = b.left;
  return m;
}

}  // namespace provctl::serve
