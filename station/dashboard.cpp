/*
 * Follows the station's audit list and its batch-to-MAC mapping and turns them into JSON and CSV
 * texts. run calls poll over and over on one connection; poll feeds new records to agg_, lets
 * refresh_mapping compare them with the mapping when that is due, and has publish render the
 * summary and the findings ahead of time, so that summary_json and findings_json just copy a
 * string. The free functions build the views from what they are given. mu_ guards the state that
 * poll shares with the readers and is not held during Redis traffic, while board_json opens a
 * connection of its own.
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

std::string time_text(std::uint32_t seconds) {
  return std::string(prov::timestamp_text(seconds).view());
}

// A text that does not parse as a record is shown whole under "text" in place of the four fields,
// so a reader tells the two apart by the keys present.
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

// These four kinds come from the audit records themselves; findings_view lists them ahead of what
// the mapping gave.
bool is_record_finding(const Finding& f) {
  return f.kind == kFindingMacTwoBatches || f.kind == kFindingBatchTwoMacs || f.kind == kFindingDefaultMac ||
         f.kind == kFindingDatedAhead;
}

}  // namespace

// Keeps the batches of the latest day fed so far. A later day empties the set, and a record of an
// earlier day is passed over. The days are compared as text, which works as long as they are
// written year first with fixed widths.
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
    f.problem = p.problem;
    f.value = p.value;
    out.push_back(std::move(f));
  }
  // Each shared MAC must come with at least one holder, since front() is taken without a check.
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
      // The other batch is the first holder whose name differs from the first one's; it stays
      // empty when they all show the same name.
      if (f.other_batch.empty() && batch != f.batch) f.other_batch = batch;
    }
    f.detail = "mapping: MAC " + f.mac + " under two or more batches: ";
    f.detail += holders;
    out.push_back(std::move(f));
  }
  return out;
}

// An empty end marks an outage still going on. A new entry is added just when the last one is
// closed, so at most the last entry is open. Repeated failures change its cause but leave its
// start and server as first noted.
void OutageLog::down(const std::string& at, const std::string& cause, const std::string& server) {
  if (!outages_.empty() && outages_.back().end.empty()) {
    outages_.back().cause = cause;  // the latest cause of the outage going on
    return;
  }
  outages_.push_back({at, "", cause, server});
  // The oldest entry goes, which keeps the log at kKept entries at most.
  if (outages_.size() > kKept) outages_.erase(outages_.begin());
}

// Does nothing when no outage is open, so poll can call it after each good read.
void OutageLog::up(const std::string& at) {
  if (!outages_.empty() && outages_.back().end.empty()) outages_.back().end = at;
}

// The outage going on is kept however early it began; a closed one goes by its end, not its start.
void OutageLog::forget_before(const std::string& since) {
  std::erase_if(outages_, [&](const Outage& o) { return !o.end.empty() && o.end < since; });
}

nlohmann::ordered_json outages_view(const OutageLog& log) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // Walks backwards, newest outage first; the one going on gets a null end.
  for (auto it = log.outages().rbegin(); it != log.outages().rend(); ++it) {
    list.push_back({{"start", it->start},
                    {"end", it->end.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(it->end)},
                    {"cause", it->cause},
                    {"server", printable(it->server)}});
  }
  return list;
}

std::vector<Finding> record_findings(const prov::AuditRecord& rec, std::uint32_t now,
                                     std::string_view default_mac) {
  std::vector<Finding> out;
  Mac def = 0;
  Mac mac = 0;
  // The two MACs are compared as numbers, not as text. An empty or unreadable default switches
  // this check off, and a record whose MAC cannot be read is not reported here.
  if (!default_mac.empty() && mac_from_colon(default_mac, def) && mac_from_colon(rec.mac_text, mac) &&
      mac == def) {
    Finding f;
    f.kind = kFindingDefaultMac;
    f.batch = printable(rec.batch);
    f.mac = mac_to_colon(mac);
    f.time = std::string(rec.ts);
    f.detail = "batch " + f.batch + " recorded with the factory default MAC " + f.mac;
    out.push_back(std::move(f));
  }
  // The first test has to come first: the seconds are unsigned, so for a record 60 s in the past
  // the difference would wrap to 4294967236. A record exactly kAheadAllowed ahead still passes.
  if (rec.seconds > now && rec.seconds - now > kAheadAllowed) {
    Finding f;
    f.kind = kFindingDatedAhead;
    f.batch = printable(rec.batch);
    f.mac = printable(rec.mac_text);
    f.time = std::string(rec.ts);
    f.other_time = time_text(now);
    f.detail = "record of batch " + f.batch + " dated " + f.time + ", after this station's clock (" +
               f.other_time + ")";
    out.push_back(std::move(f));
  }
  return out;
}

nlohmann::ordered_json shift_view(const AuditAggregate& agg, std::uint32_t now, std::uint32_t stop_after) {
  // Rounds down to the start of the running bin, so bins keep fixed edges from one call to the
  // next. With a bin of 600 s, now = 7450 gives 7200. The running bin is the last of the
  // kShiftBins shown.
  const std::uint32_t current = now - now % kShiftBin;
  const std::uint32_t span = static_cast<std::uint32_t>(kShiftBins - 1) * kShiftBin;
  // Stops at 0, as the unsigned subtraction would wrap for a small clock value.
  const std::uint32_t from = current > span ? current - span : 0;
  const std::vector<std::uint64_t> bins = agg.records_in_bins(from, kShiftBin, kShiftBins);
  const std::uint32_t newest = agg.newest_recent();
  const bool any = newest != 0 && newest >= from;
  // A newest record dated after now counts as age 0 rather than wrapping to a huge age.
  const std::uint32_t age = any && now > newest ? now - newest : 0;
  const std::uint64_t last10 = agg.records_since(now > kRateWindow ? now - kRateWindow : 0);

  // The shift's usual 10 minutes: the median of its bins with records, the current and the
  // one before it (partly the last 10 minutes) left out.
  std::vector<std::uint64_t> busy;
  // Written as i + 2 < size, because size - 2 would wrap with fewer than two bins.
  for (std::size_t i = 0; i + 2 < bins.size(); ++i) {
    if (bins[i] > 0) busy.push_back(bins[i]);
  }
  std::uint64_t usual = 0;
  // With fewer than three busy bins usual stays 0, which turns off the rate test for "slow" below.
  if (busy.size() >= 3) {
    // nth_element puts just the middle value in its place, which is all a median needs. For an
    // even count it is the upper middle one: 4, 9, 5, 7 gives index 2 of 4, 5, 7, 9, so 7.
    std::nth_element(busy.begin(), busy.begin() + static_cast<std::ptrdiff_t>(busy.size() / 2), busy.end());
    usual = busy[busy.size() / 2];
  }
  std::string state = "running";
  // The first match wins, so the order matters: a line past stop_after would also pass the "slow"
  // test. With stop_after 600, an age of 601 is stopped and 301 is slow. With usual at 20, 9
  // records in the last window are slow (18 < 20) and 10 are not.
  if (!any) {
    state = "idle";
  } else if (age > stop_after) {
    state = "stopped";
  } else if (age > stop_after / 2 || (usual > 0 && last10 * 2 < usual)) {
    state = "slow";
  }

  nlohmann::ordered_json j;
  nlohmann::ordered_json line;
  line["state"] = state;
  line["last_record"] = any ? nlohmann::ordered_json(time_text(newest)) : nlohmann::ordered_json();
  line["last_record_age_s"] = any ? nlohmann::ordered_json(age) : nlohmann::ordered_json();
  line["last_10_minutes"] = last10;
  line["usual_10_minutes"] = usual;
  line["stop_after_s"] = stop_after;
  j["line"] = std::move(line);

  nlohmann::ordered_json shift;
  shift["from"] = time_text(from);
  shift["to"] = time_text(now);
  shift["bin_s"] = kShiftBin;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < bins.size(); ++i) {
    list.push_back(
        {{"start", time_text(from + static_cast<std::uint32_t>(i) * kShiftBin)}, {"count", bins[i]}});
  }
  shift["bins"] = std::move(list);
  nlohmann::ordered_json stops = nlohmann::ordered_json::array();
  for (const auto& [a, b] : agg.gaps_since(from, stop_after)) {
    stops.push_back({{"from", time_text(a)}, {"to", time_text(b)}, {"seconds", b - a}});
  }
  // The stop going on has no later record to close it, so it is added here with a null end and its
  // length so far.
  if (state == "stopped") {
    stops.push_back({{"from", time_text(newest)}, {"to", nullptr}, {"seconds", age}});
  }
  shift["stops"] = std::move(stops);
  j["shift"] = std::move(shift);
  return j;
}

// The caller passes the time and all the state, so nothing is locked or fetched here.
// Dashboard::publish calls it with mu_ held.
nlohmann::ordered_json summary_view(const AuditAggregate& agg, std::uint32_t now, const std::string& list,
                                    const MappingSummary& mapping, const ServiceState& service,
                                    std::size_t findings, bool loading, std::uint64_t boards_today,
                                    std::uint32_t stop_after, const OutageLog* outages) {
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
  // Hour keys are the day, a space and two digits. The bare day sorts just before all of them, so
  // this finds the day's first hour that has records.
  auto it = per_hour.lower_bound(today);
  for (int h = 0; h < 24; ++h) {
    char key[3];
    std::snprintf(key, sizeof key, "%02d", h);
    std::uint64_t n = 0;
    // The iterator moves on just when its key matches, so it keeps step with h. An hour without an
    // entry counts 0 and leaves it waiting: with keys for 06 and 08, hour 07 gives 0 and 08 still
    // matches.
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
  // Dividing by 60.0 keeps fractions: 85 records in a window of 600 s give 8.5 a minute.
  j["per_minute_last_10_minutes"] = static_cast<double>(recent) / (kRateWindow / 60.0);

  nlohmann::ordered_json notes = nlohmann::ordered_json::array();
  // The three notes start at 0 so that they are listed even before a record carries them; other
  // notes are added as they occur, and the map sorts them by name.
  std::map<std::string, std::uint64_t> per_note = {{"auto-loop", 0}, {"legacy", 0}, {"success", 0}};
  for (const auto& [note, n] : agg.per_note()) per_note[note] += n;
  for (const auto& [note, n] : per_note) notes.push_back({{"note", printable(note)}, {"count", n}});
  j["per_note"] = std::move(notes);
  j["findings"] = findings;
  nlohmann::ordered_json shift = shift_view(agg, now, stop_after);
  // Puts shift_view's "line" and "shift" at the top level of the summary.
  for (auto& [k, v] : shift.items()) j[k] = std::move(v);

  nlohmann::ordered_json m;
  m["known"] = mapping.known;
  m["rows_loaded"] = mapping.loaded;
  m["rows_used"] = mapping.used;
  // The counts are unsigned and come from separate queries, so used may exceed loaded; the
  // difference is then 0 instead of wrapping.
  m["rows_left"] = mapping.loaded > mapping.used ? mapping.loaded - mapping.used : 0;
  m["refreshed"] =
      mapping.refreshed.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(mapping.refreshed);
  m["error"] = mapping.error;
  m["checked"] = mapping.checked;
  m["problems"] = mapping.problems;
  m["shared_macs"] = mapping.shared_macs;
  m["check_note"] = mapping.check_note;
  m["blocks"] = blocks_summary_view(mapping.blocks);
  j["mapping"] = std::move(m);

  nlohmann::ordered_json s;
  s["reachable"] = service.reachable;
  s["last_good_read"] = service.last_good_read.empty() ? nlohmann::ordered_json()
                                                       : nlohmann::ordered_json(service.last_good_read);
  s["error"] = service.error;
  s["down_since"] =
      service.down_since.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(service.down_since);
  j["service"] = std::move(s);
  j["outages"] = outages != nullptr ? outages_view(*outages) : nlohmann::ordered_json::array();
  return j;
}

// Takes the findings by value because it reorders them. The total and the counts by kind cover all
// of them; the list holds at most shown, and at most per_kind of one kind.
nlohmann::ordered_json findings_view(std::vector<Finding> findings, std::size_t shown, std::size_t per_kind) {
  // Newest first by the later of a finding's two records (those without a time, the
  // mapping's, after), the records' own ahead.
  const auto newest = [](const Finding& f) -> const std::string& { return std::max(f.time, f.other_time); };
  std::stable_sort(findings.begin(), findings.end(),
                   [&](const Finding& a, const Finding& b) { return newest(a) > newest(b); });
  // The stable partition keeps the newest-first order made above within both halves; a plain
  // partition could undo it.
  std::stable_partition(findings.begin(), findings.end(), is_record_finding);
  nlohmann::ordered_json by_kind = nlohmann::ordered_json::object();
  for (const Finding& f : findings) {
    // A new key would hold null, on which get<std::uint64_t> throws, so it is set to 0 first.
    if (!by_kind.contains(f.kind)) by_kind[f.kind] = 0;
    by_kind[f.kind] = by_kind[f.kind].get<std::uint64_t>() + 1;
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::map<std::string, std::size_t> listed;
  for (std::size_t i = 0; i < findings.size() && list.size() < shown; ++i) {
    const Finding& f = findings[i];
    // The quota keeps one frequent kind from filling the list. With per_kind 2 and shown 3,
    // findings of kinds A, A, A, B list A, A, B.
    if (listed[f.kind]++ >= per_kind) continue;
    list.push_back({{"kind", f.kind},
                    {"mac", f.mac},
                    {"batch", printable(f.batch)},
                    {"time", f.time},
                    {"other_batch", printable(f.other_batch)},
                    {"other_mac", f.other_mac},
                    {"other_time", f.other_time},
                    {"detail", f.detail},
                    {"problem", f.problem},
                    {"value", printable(f.value)}});
  }
  nlohmann::ordered_json j;
  j["total"] = findings.size();
  j["by_kind"] = std::move(by_kind);
  j["findings"] = std::move(list);
  return j;
}

nlohmann::ordered_json records_view(const std::vector<KeptRecord>& page, bool more) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : page) list.push_back(record_json(r));
  nlohmann::ordered_json j;
  j["records"] = std::move(list);
  // The last row's position serves as the "before" of the next query; null says there are no
  // further records.
  j["next"] = more && !page.empty() ? nlohmann::ordered_json(page.back().position) : nlohmann::ordered_json();
  return j;
}

// Renders through the report's own CSV writer, which wants a FILE, into a stream in memory. If
// that stream cannot be opened, the text is empty.
std::string findings_csv(const std::vector<Finding>& findings) {
  Report r;
  r.without_summary = true;
  r.sections.push_back(findings_section(findings));
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&data, &size);
  if (out == nullptr) return {};
  render(r, Format::csv, out);
  // data and size are sure to be up to date after a flush or close, so the stream is closed before
  // they are read. The buffer then belongs to this function and is freed below.
  std::fclose(out);
  std::string text(data, size);
  std::free(data);
  return text;
}

// Expects the newest record first and writes the oldest first. A malformed text has no time to
// compare with since, so it is kept whatever its age, with its first four columns empty.
std::string records_csv(const std::vector<KeptRecord>& newest_first, const std::string& since) {
  std::string out = "time,batch,mac,note,malformed\n";
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
    const std::optional<prov::AuditRecord> rec = it->record();
    if (rec && rec->ts < since) continue;
    const std::string fields[] = {rec ? std::string(rec->ts) : "", rec ? printable(rec->batch) : "",
                                  rec ? printable(rec->mac_text) : "", rec ? printable(rec->note) : "",
                                  rec ? "" : printable(it->text)};
    for (std::size_t i = 0; i < 5; ++i) out.append(i == 0 ? "" : ",").append(csv_field(fields[i]));
    out += "\n";
  }
  return out;
}

// Accepts 1 to 64 ASCII characters. The ranges are spelled out, so the locale plays no part, and
// the colon lets a MAC through.
bool search_text_ok(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == ':';
  });
}

// One line without indentation. Bytes that are not valid UTF-8 become the replacement character;
// with the default handler dump would throw on them.
std::string json_text(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Members are built in the order of their declaration. aggregate_options reads options_ while agg_
// is being built, so options_ has to be declared before agg_, and station_ before reader_.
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
  // Gives readers a complete summary and findings before the first poll has ended.
  publish();
}

AggregateOptions Dashboard::aggregate_options() const {
  AggregateOptions o;
  o.keep_last = kRecordsKept;
  // The shift's chart and its stops reach back 12 hours.
  o.recent_window = static_cast<std::uint32_t>(kShiftBins) * kShiftBin + options_.stop_after;
  return o;
}

// Passes the system time through record_clock, so that it can be compared with the seconds of a
// record.
std::uint32_t Dashboard::clock_now() const {
  return prov::record_clock(std::time(nullptr) + options_.clock_offset);
}

// The flag is set under mu_, so run cannot miss the wake-up between testing it and going to sleep.
// This does not wait for run to return; a poll in progress ends first.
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
    // The first poll starts at once. The connection lives in run and is handed on from poll to
    // poll, so it is reopened just after a failure.
    poll(conn);
    std::unique_lock<std::mutex> lock(mu_);
    if (wake_.wait_for(lock, pause, [&] { return stopping_; })) return;
  }
}

// One round: connect if needed, read the new records, refresh the mapping when due, publish. A
// Failure from any of these steps lands in the handler at the end, which drops the connection and
// records the outage. Call it without mu_ held, as it takes the lock itself.
void Dashboard::poll(std::optional<Connection>& conn) {
  try {
    if (!conn) {
      try {
        conn.emplace(station_);
        const std::string reached = conn->server();
        const std::lock_guard<std::mutex> lock(mu_);
        if (!reached.empty()) server_ = reached;
      } catch (const Unreachable& e) {
        // The banner says what the opening's last line said.
        throw Failure(e.cause());
      }
    }
    // Taken once before the read, so all records of this round are judged against the same time.
    const std::uint32_t now = clock_now();
    const std::string_view default_mac =
        station_.profile != nullptr && station_.profile->default_mac != nullptr
            ? station_.profile->default_mac
            : "";
    // The lock is taken for each record, not for the whole read, so readers can get in between
    // while a long list is loading.
    const AuditListReader::Progress p = reader_.read_new(*conn, [&](std::string_view text) {
      const std::lock_guard<std::mutex> lock(mu_);
      agg_.set_latest_credible(now + kAheadAllowed);
      const FeedResult fr = agg_.feed(text);
      if (!fr.findings.empty()) findings_changed_ = true;
      // Just records that agg_ counted and that parse go on to the day's batches and the record
      // checks.
      if (fr.counted && fr.record) {
        day_batches_.feed(fr.record->ts.substr(0, 10), fr.record->batch);
        for (Finding& f : record_findings(*fr.record, now, default_mac)) {
          // Holds the memory for these findings down; once kRecordFindingsKept is reached, further
          // ones are not kept.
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
      next_mapping_ = {};
      return;
    }
    // mu_ must be free here: refresh_mapping locks it itself, and std::mutex cannot be locked
    // twice by one thread.
    if (std::chrono::steady_clock::now() >= next_mapping_) refresh_mapping(*conn);
    const std::lock_guard<std::mutex> lock(mu_);
    // Prints on the change from down to up. At the start the service is not yet marked reachable
    // but has no error either, so a first success prints nothing.
    if (!service_.reachable && !service_.error.empty()) {
      std::fprintf(stderr, "provctl: serve: the mapping service answers again\n");
    }
    service_.reachable = true;
    service_.last_good_read = time_text(clock_now());
    last_good_read_ = std::chrono::steady_clock::now();
    outages_.up(service_.last_good_read);
    service_.error.clear();
    service_.down_since.clear();
    // Reached after a whole read and any mapping refresh that was due, so "loading" stays true
    // through the first long read.
    loading_ = false;
    publish();
  } catch (const Failure& e) {
    // The next poll opens a new connection instead of using one in an unknown state.
    conn.reset();
    const std::lock_guard<std::mutex> lock(mu_);
    const std::string why = e.what()[0] != '\0' ? e.what() : "mapping service unreachable";
    // Prints at the first failure of an outage; later ones in the same outage find an error
    // already set and stay quiet.
    if (service_.reachable || service_.error.empty()) {
      std::fprintf(stderr, "provctl: serve: %s; retrying every second\n", why.c_str());
    }
    // Keeps the time of the first failure until a good read clears it.
    if (service_.down_since.empty()) service_.down_since = time_text(clock_now());
    outages_.down(time_text(clock_now()), why, server_);
    service_.reachable = false;
    service_.error = why;
    publish();
  }
}

// Copies the batches under the lock, looks them up without it, then stores the outcome under it
// again. found runs parallel to batches. Its indexes still fit agg_ at the end because poll, which
// feeds agg_, is also the caller. If a lookup throws, mapping_ and next_mapping_ stay as they
// were, so the next poll that connects tries again.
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
  // A reply that is not a positive integer, such as an error, leaves loaded at 0.
  if (hlen->type == REDIS_REPLY_INTEGER && hlen->integer > 0)
    m.loaded = static_cast<std::uint64_t>(hlen->integer);
  if (station_.secret_form) {
    try {
      lookup_batches_mac_part(conn, station_, batches, keep);
    } catch (const Failure& e) {
      // A server that refuses scripts: no comparison rather than reading the secrets.
      if (conn.broken()) throw;
      // The connection still works, so the refresh goes on and the summary carries the reason; a
      // broken connection is thrown on to poll instead.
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
  // Counts the batches of the audit list for which the mapping gave a MAC.
  for (const auto& f : found) m.used += f ? 1 : 0;
  m.refreshed = time_text(clock_now());

  const std::lock_guard<std::mutex> lock(mu_);
  // Clears the former MACs first; a batch that has since left the mapping would otherwise keep its
  // old one.
  agg_.forget_mapping();
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (found[i]) agg_.set_mapped_at(i, *found[i]);
  }
  // After a failed lookup, found says nothing about the mapping, so no findings are drawn from it.
  mapping_findings_ = m.error.empty() ? agg_.mapping_findings(batches.size()) : std::vector<Finding>{};
  mapping_check_findings_ = std::move(check_findings);
  mapping_ = std::move(m);
  findings_changed_ = true;
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Counted from the end of this refresh. With mapping_seconds 30, a refresh of 1.2 s waits 60 s
  // (1.2 * 50), and one of 0.1 s waits 30, since 5 is less.
  next_mapping_ =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(std::max(options_.mapping_seconds, took * kMappingDutyFactor)));
}

// The caller holds mu_. Whoever changes a list of findings must set findings_changed_, or the old
// text stays.
void Dashboard::publish() {
  const std::uint32_t now = clock_now();
  outages_.forget_before(time_text(now > kShiftBins * kShiftBin ? now - kShiftBins * kShiftBin : 0));
  if (findings_changed_) {
    std::vector<Finding> all = agg_.findings();
    all.insert(all.end(), record_findings_.begin(), record_findings_.end());
    all.insert(all.end(), mapping_findings_.begin(), mapping_findings_.end());
    all.insert(all.end(), mapping_check_findings_.begin(), mapping_check_findings_.end());
    findings_total_ = all.size();
    // The whole list is kept for findings_csv; the copy has to be made before all is moved into
    // the view below.
    all_findings_ = all;
    findings_by_kind_.clear();
    for (const Finding& f : all) ++findings_by_kind_[f.kind];
    findings_ = json_text(findings_view(std::move(all), kFindingsShown, kFindingsShownPerKind));
    findings_changed_ = false;
  }
  // Rendered at each call, changed or not, because it holds the current time and the age of the
  // last record.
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
    // Copied under the lock and rendered after it, so a long list does not hold up poll.
    all = all_findings_;
  }
  // The qualifier is needed: inside the class the plain name finds this method, not the free
  // function.
  return serve::findings_csv(all);
}

std::string Dashboard::records_csv() const {
  std::vector<KeptRecord> page;
  const std::uint32_t now = clock_now();
  const std::uint32_t span = static_cast<std::uint32_t>(kShiftBins - 1) * kShiftBin;
  const std::uint32_t current = now - now % kShiftBin;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    page = agg_.last_before(UINT64_MAX, kRecordsKept);
  }
  // The same start as the chart in shift_view, so the file and the chart cover the same span.
  return serve::records_csv(page, time_text(current > span ? current - span : 0));
}

// One search runs at a time; a second one gets nullopt at once instead of waiting. A failure to
// connect or read is not caught here and reaches the caller.
std::optional<std::string> Dashboard::board_json(const std::string& query) const {
  const std::unique_lock<std::mutex> one(search_mu_, std::try_to_lock);
  if (!one.owns_lock()) return std::nullopt;
  constexpr std::size_t kBoardsShown = 5;
  nlohmann::ordered_json j;
  j["query"] = query;
  std::vector<std::string> batches;
  Mac wanted = 0;
  if (mac_from_colon(query, wanted)) {
    j["by"] = "mac";
    std::vector<KeptRecord> kept;
    {
      const std::lock_guard<std::mutex> lock(mu_);
      kept = agg_.last_before(UINT64_MAX, kRecordsKept);
    }
    // Goes from the newest kept record back and collects up to five different batches. A MAC last
    // recorded before the kept records gives no boards.
    for (const KeptRecord& k : kept) {
      const std::optional<prov::AuditRecord> rec = k.record();
      Mac mac = 0;
      if (!rec || !mac_from_colon(rec->mac_text, mac) || mac != wanted) continue;
      if (std::find(batches.begin(), batches.end(), rec->batch) == batches.end())
        batches.emplace_back(rec->batch);
      if (batches.size() == kBoardsShown) break;
    }
  } else {
    j["by"] = "batch";
    batches.push_back(query);
  }
  // A connection of its own, as the one used by poll belongs to run.
  const Connection conn(station_);
  std::vector<std::optional<Mac>> mapped(batches.size());
  // In the secret form nothing is looked up and mapped_mac is null for each board.
  if (!station_.secret_form) {
    lookup_batches(conn, station_, batches, [&](std::size_t i, std::optional<Mac> mac) { mapped[i] = mac; });
  }
  nlohmann::ordered_json boards = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < batches.size(); ++i) {
    AggregateOptions ao;
    ao.keep_last = kRecordsMax;
    // Each board's own list is read from its start into a fresh aggregate, so agg_ is not touched
    // and mu_ is not needed.
    AuditAggregate one_board(ao);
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
    // Asks for one record more than wanted to learn whether there are others. With a limit of 50,
    // a 51st row sets more and is dropped, and "next" is the position of the 50th.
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
  // Left unset until a first read has succeeded.
  if (last_good_read_) m.since_good_read = std::chrono::duration<double>(now - *last_good_read_).count();
  const auto& last = agg_.last();
  // Walks from the newest end to the first record that parses, since a malformed text has no time.
  for (auto it = last.rbegin(); it != last.rend(); ++it) {
    const std::optional<prov::AuditRecord> rec = it->record();
    if (!rec) continue;
    // A record dated ahead of the clock gives 0, not a wrapped unsigned difference.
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
