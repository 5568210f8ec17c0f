/*
 * Turns audit record texts, fed one at a time, into counters, findings and a short history of kept
 * records. feed() is the only way in: it parses, drops recent repeats, applies the time window,
 * updates the counters, then looks up the batch and after it the MAC, since the MAC index refers
 * to batch numbers. Those numbers follow the order of first appearance and also tie the mapping to
 * the batches. mapping_findings() compares against whatever the set_mapped calls left behind, so
 * these come first. The query methods only read what feed() gathered.
 */
#include "audit_aggregate.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace provctl {

KeptRecord::KeptRecord(std::uint64_t at, std::string_view record_text, const prov::AuditRecord& record)
    : position(at), text(record_text) {
  // The record's views point into record_text: their places hold in the copy as well.
  const auto place = [&](std::string_view view) {
    // An empty view may point anywhere, so its offset is set to 0 instead of being subtracted from
    // a pointer it has no relation to.
    return Part{static_cast<std::uint16_t>(view.empty() ? 0 : view.data() - record_text.data()),
                static_cast<std::uint16_t>(view.size())};
  };
  parsed_ = true;
  mac_ = record.mac;
  seconds_ = record.seconds;
  ts_ = place(record.ts);
  batch_ = place(record.batch);
  mac_text_ = place(record.mac_text);
  note_ = place(record.note);
}

// Parses record_text, not the member copy, because the other constructor measures offsets from the
// start of record_text. When parsing fails, only position and text are set, and record() then
// returns nothing.
KeptRecord::KeptRecord(std::uint64_t at, std::string_view record_text) : position(at), text(record_text) {
  const std::optional<prov::AuditRecord> record = prov::parse_audit_record(record_text);
  if (record) *this = KeptRecord(at, record_text, *record);
}

// Builds the views anew on each call from this object's own text, so they are valid only while
// this object lives and its text stays unchanged.
std::optional<prov::AuditRecord> KeptRecord::record() const {
  if (!parsed_) return std::nullopt;
  prov::AuditRecord r;
  r.ts = view_of(ts_);
  r.batch = view_of(batch_);
  r.mac_text = view_of(mac_text_);
  r.note = view_of(note_);
  r.mac = mac_;
  r.seconds = seconds_;
  return r;
}

AuditAggregate::AuditAggregate(AggregateOptions options) : options_(std::move(options)) {
  since_ = options_.since;
  until_ = options_.until;
  // A bare date as the upper bound takes in the whole day.
  if (until_.size() == 10) until_ += " 23:59:59";
}

// Compares as text just as many leading characters of ts as the bound has. A lower or upper bound
// of day and hour, 13 characters, would therefore include that whole hour.
bool AuditAggregate::in_window(std::string_view ts) const {
  if (!since_.empty() && ts.substr(0, since_.size()) < since_) return false;
  if (!until_.empty() && ts.substr(0, until_.size()) > until_) return false;
  return true;
}

void AuditAggregate::count_in(std::map<std::string, std::uint64_t>& counts, CounterCache& cache,
                              std::string_view key) {
  // The null test matters for the first record without a note: its key is empty and equals the
  // cache's initial key, while no counter has been looked up yet.
  if (cache.count == nullptr || cache.key != key) {
    cache.key = std::string(key);
    cache.count = &counts[cache.key];  // map nodes never move
  }
  ++*cache.count;
}

// The record count is an upper limit for both indexes, as one record brings at most one new batch
// and one new MAC.
void AuditAggregate::reserve(std::size_t n) {
  batches_.reserve(n);
  batch_index_.reserve(n, [&](std::uint32_t e) { return text_hash(batch_name(e)); });
  mac_index_.reserve(n, [&](std::uint32_t e) { return mix_bits(mac_of(e)); });
}

// The number offered to the index is the next free place in batches_. Getting it back means the
// name was unknown, and the entry is appended at exactly that place, so numbers and places stay
// equal.
std::uint32_t AuditAggregate::batch_id(std::string_view batch, bool& added) {
  const auto next = static_cast<std::uint32_t>(batches_.size());
  const std::uint32_t id = batch_index_.find_or_add(
      text_hash(batch), next, [&](std::uint32_t e) { return batch_name(e) == batch; },
      [&](std::uint32_t e) { return text_hash(batch_name(e)); });
  added = id == next;
  if (added) {
    BatchEntry b;
    b.name = names_.add(batch);
    b.name_size = static_cast<std::uint32_t>(batch.size());
    batches_.push_back(b);
  }
  return id;
}

// Must run after feed() has advanced fed_, as it takes the current position to be fed_ - 1. A
// repeat is not stored again, so the first copy's position and time keep deciding when it expires.
bool AuditAggregate::seen_recently(std::string_view text, std::uint32_t seconds) {
  const std::uint64_t position = fed_ - 1;
  // What is now too far back goes, the oldest fed first.
  while (!recent_texts_.empty()) {
    const RecentText& r = recent_texts_.front();
    // The times are unsigned and a record may be older than the front one, so the smaller is
    // subtracted from the larger.
    const std::uint32_t apart = r.seconds > seconds ? r.seconds - seconds : seconds - r.seconds;
    // Either limit is enough to keep a text. One fed at position 0 and 100 seconds away in record
    // time stays through position 4096 and goes at 4097.
    const bool keep = apart <= kRepeatSeconds || position - r.position <= kRepeatRecords;
    // At the size limit the front goes even if it is still within range, leaving room for the text
    // about to be added.
    if (keep && recent_texts_.size() < kRepeatKept) break;
    // The index entry views the string inside the deque, so it has to go before that string is
    // destroyed.
    recent_index_.erase(RecentKey{r.text, r.hash});
    recent_texts_.pop_front();
  }
  const std::size_t hash = std::hash<std::string_view>{}(text);
  if (recent_index_.count(RecentKey{text, hash}) != 0) return true;
  recent_texts_.push_back(RecentText{position, seconds, hash, std::string(text)});
  recent_index_.insert(RecentKey{recent_texts_.back().text, hash});  // deque elements never move
  return false;
}

FeedResult AuditAggregate::feed(std::string_view text) {
  FeedResult result;
  const std::uint64_t position = fed_++;
  result.record = prov::parse_audit_record(text);
  const std::optional<prov::AuditRecord>& rec = result.record;
  if (!rec) {
    ++malformed_;
    result.malformed = true;
    Finding f;
    f.kind = kFindingMalformed;
    f.detail = printable(text.substr(0, 200));
    // The caller's result gets each malformed record's finding, but the stored list stops growing
    // at kMalformedKept.
    if (malformed_ <= kMalformedKept) findings_.push_back(f);
    result.findings.push_back(std::move(f));
    return result;
  }
  // Repeats are checked before the time window, so texts outside the window also take part in
  // later comparisons.
  if (seen_recently(text, rec->seconds)) {
    result.repeated = true;
    return result;
  }
  if (!in_window(rec->ts)) return result;
  result.counted = true;
  ++records_;
  count_in(per_day_, day_cache_, rec->ts.substr(0, 10));
  count_in(per_hour_, hour_cache_, rec->ts.substr(0, 13));
  count_in(per_note_, note_cache_, rec->note);
  if (options_.keep_last > 0) {
    last_.emplace_back(position, text, *rec);
    if (last_.size() > options_.keep_last) last_.pop_front();
  }
  // A record dated beyond the latest credible time (a board whose clock runs ahead) is
  // counted but kept out of the recent window, which it would otherwise move past every
  // other record.
  if (options_.recent_window > 0 && rec->seconds <= latest_credible_) {
    ++recent_[rec->seconds];
    if (rec->seconds > newest_seconds_) newest_seconds_ = rec->seconds;
    // Stops at 0 rather than wrapping below it. With a window of 3600 and the newest record at
    // 10000, the limit is 6400, and a late record at 5000 is added and erased again at once.
    const std::uint32_t oldest =
        newest_seconds_ > options_.recent_window ? newest_seconds_ - options_.recent_window : 0;
    recent_.erase(recent_.begin(), recent_.lower_bound(oldest));
  }

  bool new_batch = false;
  const std::uint32_t id = batch_id(rec->batch, new_batch);
  // The MAC's element should the MAC be new: this batch's first MAC, or a second MAC.
  std::uint32_t element = id;
  bool may_be_new = true;
  if (new_batch) {
    // The MAC must be in the entry before the MAC index is searched, because the index reads an
    // element's MAC back through mac_of().
    batches_[id].mac = rec->mac;
    batches_[id].seconds = rec->seconds;
  } else if (batches_[id].mac != rec->mac) {
    // The low bit separates the two kinds of finding for one MAC and batch: batch 3 uses 7 here
    // and 6 for the MAC-in-two-batches check.
    if (reported_pairs_.insert({rec->mac, (std::uint64_t{id} << 1) | 1U}).second) {
      element = kSecondMac | static_cast<std::uint32_t>(second_macs_.size());
      second_macs_.push_back(SecondMac{id, rec->mac, rec->seconds});
      const BatchEntry& b = batches_[id];
      Finding f;
      f.kind = kFindingBatchTwoMacs;
      f.batch = std::string(rec->batch);
      f.mac = mac_to_colon(b.mac);
      f.time = std::string(prov::timestamp_text(b.seconds).view());
      f.other_mac = mac_to_colon(rec->mac);
      f.other_time = std::string(rec->ts);
      f.detail = "batch " + f.batch + " recorded with " + f.mac + " and with " + f.other_mac;
      findings_.push_back(f);
      result.findings.push_back(std::move(f));
    } else {
      may_be_new = false;  // recorded together before, so the MAC is known
    }
  }

  const Mac mac = rec->mac;
  const auto same = [&](std::uint32_t e) { return mac_of(e) == mac; };
  const std::size_t known_macs = mac_index_.size();
  const std::uint32_t found =
      may_be_new ? mac_index_.find_or_add(mix_bits(mac), element, same,
                                          [&](std::uint32_t e) { return mix_bits(mac_of(e)); })
                 : mac_index_.find(mix_bits(mac), same);
  // An unchanged index size means the MAC was there before, so found is its earliest element. One
  // record can thus yield both kinds of finding: a second MAC for its batch that already belongs
  // to another batch.
  if (found == ElementIndex::kNone || mac_index_.size() != known_macs) return result;  // a new MAC
  const bool second = (found & kSecondMac) != 0;
  const std::uint32_t first_batch = second ? second_macs_[found & ~kSecondMac].batch : found;
  const std::uint32_t first_seconds =
      second ? second_macs_[found & ~kSecondMac].seconds : batches_[found].seconds;
  if (first_batch != id && reported_pairs_.insert({mac, std::uint64_t{id} << 1}).second) {
    Finding f;
    f.kind = kFindingMacTwoBatches;
    f.mac = mac_to_colon(mac);
    f.batch = std::string(batch_name(first_batch));
    f.time = std::string(prov::timestamp_text(first_seconds).view());
    f.other_batch = std::string(rec->batch);
    f.other_time = std::string(rec->ts);
    f.detail = "MAC " + f.mac + " recorded for batch " + f.batch + " and for batch " + f.other_batch;
    findings_.push_back(f);
    result.findings.push_back(std::move(f));
  }
  return result;
}

// With 250 malformed records, 100 are listed singly and a last finding reports 150 more.
std::vector<Finding> AuditAggregate::findings() const {
  std::vector<Finding> out = findings_;
  if (malformed_ > kMalformedKept) {
    Finding f;
    f.kind = kFindingMalformed;
    f.detail = std::to_string(malformed_ - kMalformedKept) + " more malformed records not listed";
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<KeptRecord> AuditAggregate::last_before(std::uint64_t before, std::size_t limit) const {
  std::vector<KeptRecord> out;
  // Positions grow along the deque: find the first at or past the cursor, go back from it.
  auto it = std::lower_bound(last_.begin(), last_.end(), before,
                             [](const KeptRecord& r, std::uint64_t at) { return r.position < at; });
  auto i = static_cast<std::size_t>(it - last_.begin());
  // With kept positions 4, 6, 7 and 9, a cursor of 8 and a limit of 2, the search stops at 9 and
  // the loop returns 7, then 6.
  while (i > 0 && out.size() < limit) {
    --i;
    out.push_back(last_[i]);
  }
  return out;
}

std::uint64_t AuditAggregate::records_since(std::uint32_t seconds) const {
  std::uint64_t n = 0;
  for (auto it = recent_.lower_bound(seconds); it != recent_.end(); ++it) n += it->second;
  return n;
}

std::vector<std::uint64_t> AuditAggregate::records_in_bins(std::uint32_t from, std::uint32_t width,
                                                           std::size_t n) const {
  std::vector<std::uint64_t> out(n, 0);
  if (width == 0) return out;
  for (auto it = recent_.lower_bound(from); it != recent_.end(); ++it) {
    // From 1000 with width 60, a record at 1130 falls in bin 2. The times ascend, so the first one
    // past the last bin ends the loop.
    const std::uint64_t bin = (it->first - from) / width;
    if (bin >= n) break;
    out[bin] += it->second;
  }
  return out;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> AuditAggregate::gaps_since(
    std::uint32_t from, std::uint32_t longer_than) const {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  auto it = recent_.lower_bound(from);
  if (it == recent_.end()) return out;
  std::uint32_t last = it->first;
  for (++it; it != recent_.end(); ++it) {
    // Times 100, 160 and 400 with a limit of 120 give the single pair 160 and 400. The stretch
    // between from and the first record is not reported.
    if (it->first - last > longer_than) out.emplace_back(last, it->first);
    last = it->first;
  }
  return out;
}

std::uint32_t AuditAggregate::newest_recent() const {
  return recent_.empty() ? 0 : recent_.rbegin()->first;
}

std::vector<std::string> AuditAggregate::batches() const {
  std::vector<std::string> out;
  out.reserve(batches_.size());
  for (std::uint32_t id = 0; id < batches_.size(); ++id) out.emplace_back(batch_name(id));
  return out;
}

void AuditAggregate::set_mapped(std::string_view batch, Mac mac) {
  const std::uint32_t id =
      batch_index_.find(text_hash(batch), [&](std::uint32_t e) { return batch_name(e) == batch; });
  if (id != TaggedElementIndex::kNone) batches_[id].mapped = mac;
}

void AuditAggregate::set_mapped_at(std::size_t index, Mac mac) {
  if (index >= batches_.size()) return;
  batches_[index].mapped = mac;
}

// Resets each batch to unmapped, so that one that has since left the mapping does not keep its old
// MAC when the mapping is read again.
void AuditAggregate::forget_mapping() {
  for (auto& b : batches_) b.mapped = kNotMapped;
}

std::vector<Finding> AuditAggregate::mapping_findings(std::size_t first_batches) const {
  std::vector<Finding> out;
  // Unmapped is tested apart from a differing MAC because kNotMapped is a marker and must not be
  // printed as an address.
  auto check = [&](std::uint32_t id, Mac mac, std::uint32_t seconds) {
    const BatchEntry& b = batches_[id];
    const bool has_mapping = b.mapped != kNotMapped;
    if (has_mapping && b.mapped == mac) return;
    Finding f;
    f.kind = has_mapping ? kFindingDiffersFromMapping : kFindingNotInMapping;
    f.batch = std::string(batch_name(id));
    f.mac = mac_to_colon(mac);
    f.time = std::string(prov::timestamp_text(seconds).view());
    if (has_mapping) {
      f.other_mac = mac_to_colon(b.mapped);
      f.detail = "batch " + f.batch + " recorded with " + f.mac + ", mapped to " + f.other_mac + " today";
    } else {
      f.detail = "batch " + f.batch + " recorded with " + f.mac + ", not in the mapping today";
    }
    out.push_back(std::move(f));
  };
  const std::size_t n = std::min(first_batches, batches_.size());
  for (std::uint32_t id = 0; id < n; ++id) check(id, batches_[id].mac, batches_[id].seconds);
  // A batch's later MACs are checked too, so a batch mapped to its second MAC still gets a finding
  // for its first. Batches numbered n or above are skipped, as their mapping may not have been
  // looked up.
  for (const auto& s : second_macs_) {
    if (s.batch < n) check(s.batch, s.mac, s.seconds);
  }
  return out;
}

}  // namespace provctl
