/*
 * Turns the dashboard's figures, findings and records into JSON and CSV, and keeps two small logs:
 * the batches of the latest day and the recent outages. summary_view() is the main entry and draws
 * on shift_view() and outages_view(); the findings and record views stand alone. Nothing here
 * locks, so callers pass copies or hold their own mutex. Times are handled as text with the
 * largest unit first, so comparing strings compares times. Text from records and the mapping goes
 * through printable() before it is shown, and json_text() does the final rendering.
 */
#include "dashboard_view.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>
#include <variant>

#include "blocks.h"
#include "mapping.h"
#include "report_sections.h"

namespace provctl::serve {

namespace {

nlohmann::ordered_json record_json(const KeptRecord& r) {
  nlohmann::ordered_json j;
  j["position"] = r.position;
  // A record that does not parse is still listed, by its raw text, so that positions on a page
  // have no holes.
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

// Picks the kinds that findings_view() lists ahead of the rest.
bool is_record_finding(const Finding& f) {
  return f.kind == kFindingMacTwoBatches || f.kind == kFindingBatchTwoMacs || f.kind == kFindingDefaultMac ||
         f.kind == kFindingDatedAhead;
}

}  // namespace

std::string time_text(std::uint32_t seconds) {
  // The string is built while the temporary timestamp still exists; returning the view itself
  // could leave it dangling.
  return std::string(prov::timestamp_text(seconds).view());
}

// Keeps the distinct batches of the latest day seen. A later day empties the set, and an earlier
// day's record is ignored: after 2024-05-02, one of 2024-05-01 changes nothing. The first day
// always counts, as any date is greater than the empty text.
void DayBatches::feed(std::string_view day, std::string_view batch) {
  if (day > day_) {
    day_ = std::string(day);
    batches_.clear();
  }
  if (day == day_) batches_.emplace(batch);
}

// These findings carry no time, which makes findings_view() sort them after the dated ones.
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
  for (const auto& m : shared) {
    Finding f;
    f.kind = kFindingMappingSharedMac;
    f.mac = mac_to_colon(m.mac);
    // Needs at least one holder; front() on an empty list is undefined.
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
      // The first batch that differs from f.batch is taken, since one batch may hold the MAC in
      // several places: holders A, A, B give batch A and other batch B.
      if (f.other_batch.empty() && batch != f.batch) f.other_batch = batch;
    }
    f.detail = "mapping: MAC " + f.mac + " under two or more batches: ";
    f.detail += holders;
    out.push_back(std::move(f));
  }
  return out;
}

// Called at each failed poll. An empty end marks the outage still going on, and only the last
// entry can be open, so repeated failures update its cause while its start and server stay.
void OutageLog::down(const std::string& at, const std::string& cause, const std::string& server) {
  if (!outages_.empty() && outages_.back().end.empty()) {
    outages_.back().cause = cause;  // the latest cause of the outage going on
    return;
  }
  outages_.push_back({at, "", cause, server});
  // The oldest entry goes first, which bounds the log.
  if (outages_.size() > kKept) outages_.erase(outages_.begin());
}

// Called at each good poll, and without effect unless an outage is open.
void OutageLog::up(const std::string& at) {
  if (!outages_.empty() && outages_.back().end.empty()) outages_.back().end = at;
}

void OutageLog::forget_before(const std::string& since) {
  // An open outage stays however long ago it began, and one that ended exactly at the limit stays
  // too.
  std::erase_if(outages_, [&](const Outage& o) { return !o.end.empty() && o.end < since; });
}

nlohmann::ordered_json outages_view(const OutageLog& log) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto it = log.outages().rbegin(); it != log.outages().rend(); ++it) {
    // A null end tells the page that the outage is still going on.
    list.push_back({{"start", it->start},
                    {"end", it->end.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(it->end)},
                    {"cause", it->cause},
                    {"server", printable(it->server)}});
  }
  return list;
}

// One record can give both findings, as the two tests are independent.
std::vector<Finding> record_findings(const prov::AuditRecord& rec, std::uint32_t now,
                                     std::string_view default_mac) {
  std::vector<Finding> out;
  Mac def = 0;
  Mac mac = 0;
  // The MACs are compared as parsed values, not as text. An empty or unreadable default, or an
  // unreadable MAC in the record, gives no finding.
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
  // The first test guards the unsigned subtraction: for a record at 1000 and a clock at 1100 the
  // difference would wrap to about 4.29 billion and look far ahead.
  if (rec.seconds > now && rec.seconds - now > kAheadAllowed) {
    Finding f;
    f.kind = kFindingDatedAhead;
    f.batch = printable(rec.batch);
    // The MAC is given as recorded, because it need not parse here.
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
  // The last bin is the one now filling. If bins were 600 s long, a clock of 100250 would give a
  // current bin starting at 100200, and from lies kShiftBins - 1 bins before that.
  const std::uint32_t current = now - now % kShiftBin;
  const std::uint32_t span = static_cast<std::uint32_t>(kShiftBins - 1) * kShiftBin;
  const std::uint32_t from = current > span ? current - span : 0;
  const std::vector<std::uint64_t> bins = agg.records_in_bins(from, kShiftBin, kShiftBins);
  const std::uint32_t newest = agg.newest_recent();
  // A newest time of 0 stands for no recent record at all.
  const bool any = newest != 0 && newest >= from;
  // A record dated after the clock counts as age 0 instead of wrapping.
  const std::uint32_t age = any && now > newest ? now - newest : 0;
  const std::uint64_t last10 = agg.records_since(now > kRateWindow ? now - kRateWindow : 0);

  // The shift's usual 10 minutes: the median of its bins with records, the current and the
  // one before it (partly the last 10 minutes) left out.
  std::vector<std::uint64_t> busy;
  // Written as i + 2 because bins.size() - 2 would wrap for fewer than two bins.
  for (std::size_t i = 0; i + 2 < bins.size(); ++i) {
    if (bins[i] > 0) busy.push_back(bins[i]);
  }
  std::uint64_t usual = 0;
  // Fewer than three busy bins are too few to call usual; usual then stays 0, which also turns off
  // the rate test for "slow" below.
  if (busy.size() >= 3) {
    // Only the middle element needs its sorted place, so no full sort is done. For an even count
    // this takes the upper middle: 4, 8, 10, 12 give 10.
    std::nth_element(busy.begin(), busy.begin() + static_cast<std::ptrdiff_t>(busy.size() / 2), busy.end());
    usual = busy[busy.size() / 2];
  }
  std::string state = "running";
  // The tests run from the strongest state down. With stop_after 300, an age of 301 is stopped and
  // 151 is slow. With a usual of 20, 9 records in the last window are slow (18 < 20) and 10 are
  // not.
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
  // The present stop has no later record to close it, so it is added here with a null end and its
  // length so far.
  if (state == "stopped") {
    stops.push_back({{"from", time_text(newest)}, {"to", nullptr}, {"seconds", age}});
  }
  shift["stops"] = std::move(stops);
  j["shift"] = std::move(shift);
  return j;
}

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
  // The keys are a date, a space and a two-digit hour. The bare date sorts before all of its
  // hours, so this lands on today's first hour present, or beyond today.
  auto it = per_hour.lower_bound(today);
  for (int h = 0; h < 24; ++h) {
    char key[3];
    std::snprintf(key, sizeof key, "%02d", h);
    std::uint64_t n = 0;
    // The iterator moves on only at a match, so an hour without records gets 0: with keys for 07
    // and 09, hour 08 counts 0 and the iterator waits at 09.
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
  // Dividing by 60.0 keeps the fraction: with a window of 600 s, 45 records give 4.5 a minute.
  j["per_minute_last_10_minutes"] = static_cast<double>(recent) / (kRateWindow / 60.0);

  nlohmann::ordered_json notes = nlohmann::ordered_json::array();
  // These three notes are listed even at 0; other notes are added as they occur, and the map keeps
  // the rows sorted by name.
  std::map<std::string, std::uint64_t> per_note = {{"auto-loop", 0}, {"legacy", 0}, {"success", 0}};
  for (const auto& [note, n] : agg.per_note()) per_note[note] += n;
  for (const auto& [note, n] : per_note) notes.push_back({{"note", printable(note)}, {"count", n}});
  j["per_note"] = std::move(notes);
  j["findings"] = findings;
  nlohmann::ordered_json shift = shift_view(agg, now, stop_after);
  // Puts the "line" and "shift" objects at the top level of the summary.
  for (auto& [k, v] : shift.items()) j[k] = std::move(v);

  nlohmann::ordered_json m;
  m["known"] = mapping.known;
  m["rows_loaded"] = mapping.loaded;
  m["rows_used"] = mapping.used;
  // More batches may be in use than rows are loaded, so the unsigned difference is held at 0.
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
  // A caller without an outage log still gets an array, so the field's type does not change.
  j["outages"] = outages != nullptr ? outages_view(*outages) : nlohmann::ordered_json::array();
  return j;
}

// Takes the findings by value because it reorders them. The total and the counts by kind cover the
// whole input; only the list is capped by shown and per_kind.
nlohmann::ordered_json findings_view(std::vector<Finding> findings, std::size_t shown, std::size_t per_kind) {
  // Newest first by the later of a finding's two records (those without a time, the
  // mapping's, after), the records' own ahead.
  const auto newest = [](const Finding& f) -> const std::string& { return std::max(f.time, f.other_time); };
  std::stable_sort(findings.begin(), findings.end(),
                   [&](const Finding& a, const Finding& b) { return newest(a) > newest(b); });
  // Runs after the sort and is stable, so each of the two groups stays newest first.
  std::stable_partition(findings.begin(), findings.end(), is_record_finding);
  nlohmann::ordered_json by_kind = nlohmann::ordered_json::object();
  for (const Finding& f : findings) {
    // The counter has to be created first: operator[] would insert a null, and reading that as a
    // number throws.
    if (!by_kind.contains(f.kind)) by_kind[f.kind] = 0;
    by_kind[f.kind] = by_kind[f.kind].get<std::uint64_t>() + 1;
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::map<std::string, std::size_t> listed;
  for (std::size_t i = 0; i < findings.size() && list.size() < shown; ++i) {
    const Finding& f = findings[i];
    // Skipped findings do not use up places in the list, so a frequent kind cannot crowd out the
    // others: with shown 3 and per_kind 2, kinds A, A, A, B are listed as A, A, B.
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
  // The position of the page's oldest record, to be sent back as the next query's upper bound;
  // null ends the paging.
  j["next"] = more && !page.empty() ? nlohmann::ordered_json(page.back().position) : nlohmann::ordered_json();
  return j;
}

// render() writes to a FILE, so a stream in memory collects its output. If that stream cannot be
// opened, the result is empty.
std::string findings_csv(const std::vector<Finding>& findings) {
  Report r;
  r.without_summary = true;
  r.sections.push_back(findings_section(findings));
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&data, &size);
  if (out == nullptr) return {};
  render(r, Format::csv, out);
  // The buffer's address and size are settled only after the stream is closed or flushed, so this
  // precedes the copy; the buffer is then ours to free.
  std::fclose(out);
  std::string text(data, size);
  std::free(data);
  return text;
}

std::string records_csv(const std::vector<KeptRecord>& newest_first, const std::string& since) {
  std::string out = "time,batch,mac,note,malformed\n";
  // Walks the input backwards so that the file runs from oldest to newest.
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
    const std::optional<prov::AuditRecord> rec = it->record();
    // A record that does not parse has no time to compare, so it is kept whatever the limit. Its
    // row has four empty cells and the raw text in the last.
    if (rec && rec->ts < since) continue;
    const std::string fields[] = {rec ? std::string(rec->ts) : "", rec ? printable(rec->batch) : "",
                                  rec ? printable(rec->mac_text) : "", rec ? printable(rec->note) : "",
                                  rec ? "" : printable(it->text)};
    for (std::size_t i = 0; i < 5; ++i) out.append(i == 0 ? "" : ",").append(csv_field(fields[i]));
    out += "\n";
  }
  return out;
}

// Accepts 1 to 64 ASCII characters. Ranges are spelled out because std::isalnum depends on the
// locale; the colon is let in since MACs are written with it.
bool search_text_ok(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == ':';
  });
}

std::string json_text(const nlohmann::ordered_json& j) {
  // Compact output, with invalid UTF-8 replaced: the default error handler would throw, and one
  // bad byte in a record would cost the whole page.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace provctl::serve
