/*
 * Folds audit records, fed one text at a time, into counts per day, hour and note, a tail of
 * recent records, and findings where a batch and a MAC do not pair up uniquely. feed parses and
 * filters a record, then batch_id gives its batch a number that indexes batches_ and batch_names_
 * alike. Mapped MACs come in separately through set_mapped or set_mapped_at. They must be set
 * before mapping_findings runs, since a batch without one is reported as missing from the mapping.
 */
#include "audit_aggregate.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace provctl {

namespace {

// A chunk is 1048576 bytes, allocated once and never resized, so the views of names inside it stay
// valid as more chunks are added.
constexpr std::size_t kChunkSize = 1 << 20;
// Batch names are copied into the chunks: only a parsed record's batch comes here, and the
// parser refuses one longer than the boards write.
static_assert(kMaxRecordBatch < kChunkSize, "a batch name must fit a chunk");

// A pair seen once is reported once, however often its records repeat.
std::uint64_t pair_key(Mac mac, std::uint32_t batch) {
  // feed flips the lowest bit of this key for the two-MACs finding, so the same pair has a
  // different key for each kind of finding in the one set.
  return (mac << 16) ^ (static_cast<std::uint64_t>(batch) * 0x9E3779B97F4A7C15ULL);
}

}  // namespace

AuditAggregate::AuditAggregate(AggregateOptions options) : options_(std::move(options)) {
  since_ = options_.since;
  until_ = options_.until;
  // A bare date as the upper bound takes in the whole day.
  if (until_.size() == 10) until_ += " 23:59:59";
}

// Compares as text, over the length of the bound only, which works because the timestamp starts
// with its largest unit. An upper bound of "2025-01-31 08" therefore takes in 08:59:59. An empty
// bound leaves that side open.
bool AuditAggregate::in_window(std::string_view ts) const {
  if (!since_.empty() && ts.substr(0, since_.size()) < since_) return false;
  if (!until_.empty() && ts.substr(0, until_.size()) > until_) return false;
  return true;
}

void AuditAggregate::count_in(std::map<std::string, std::uint64_t>& counts, CounterCache& cache,
                              std::string_view key) {
  // Neighbouring records often share a day, hour or note, so the last counter is remembered and
  // the map searched only when the key changes. A cache must stay with one map.
  if (cache.count == nullptr || cache.key != key) {
    cache.key = std::string(key);
    cache.count = &counts[cache.key];  // map nodes never move
  }
  ++*cache.count;
}

void AuditAggregate::reserve(std::size_t n) {
  batch_ids_.reserve(n);
  macs_.reserve(n);
  batches_.reserve(n);
  batch_names_.reserve(n);
}

std::uint32_t AuditAggregate::batch_id(std::string_view batch, bool& added) {
  const auto it = batch_ids_.find(batch);
  if (it != batch_ids_.end()) {
    added = false;
    return it->second;
  }
  // A name is never split: with 1048570 bytes used, a 10-byte name would end at 1048580, so a new
  // chunk is started and the rest of the old one stays unused.
  if (chunks_.empty() || chunk_used_ + batch.size() > kChunkSize) {
    chunks_.push_back(std::make_unique<char[]>(kChunkSize));
    chunk_used_ = 0;
  }
  char* at = chunks_.back().get() + chunk_used_;
  std::memcpy(at, batch.data(), batch.size());
  chunk_used_ += batch.size();
  // The map key must view the chunk's copy, not the caller's text, which may be gone after feed.
  // The id is the size before the push, so the third batch gets 2, and both vectors must grow
  // together.
  const std::string_view name(at, batch.size());
  const auto id = static_cast<std::uint32_t>(batches_.size());
  batch_ids_.emplace(name, id);
  batch_names_.push_back(name);
  batches_.push_back(BatchEntry{});
  added = true;
  return id;
}

FeedResult AuditAggregate::feed(std::string_view text) {
  FeedResult result;
  // Counts every text fed, malformed or outside the window too, so a position is the record's
  // place in the input.
  const std::uint64_t position = fed_++;
  const std::optional<AuditRecord> rec = parse_audit_record(text);
  if (!rec) {
    ++malformed_;
    result.malformed = true;
    Finding f;
    f.kind = kFindingMalformed;
    f.detail = printable(text.substr(0, 200));
    // Only the first kMalformedKept are stored, which bounds the memory for bad input. The caller
    // still gets each one in the result, and findings() adds one line for the remainder.
    if (malformed_ <= kMalformedKept) findings_.push_back(f);
    result.findings.push_back(std::move(f));
    return result;
  }
  if (!in_window(rec->ts)) return result;
  result.counted = true;
  ++records_;
  count_in(per_day_, day_cache_, rec->ts.substr(0, 10));
  count_in(per_hour_, hour_cache_, rec->ts.substr(0, 13));
  count_in(per_note_, note_cache_, rec->note);
  if (options_.keep_last > 0) {
    last_.emplace_back(text);
    last_positions_.push_back(position);
    if (last_.size() > options_.keep_last) {
      last_.pop_front();
      last_positions_.pop_front();
    }
  }
  if (options_.recent_window > 0) {
    ++recent_[rec->seconds];
    if (rec->seconds > newest_seconds_) newest_seconds_ = rec->seconds;
    // With the newest at 1000 and a window of 300, seconds below 700 are dropped and 700 stays.
    // The test keeps the unsigned subtraction from wrapping when the window reaches back past 0.
    const std::uint32_t oldest =
        newest_seconds_ > options_.recent_window ? newest_seconds_ - options_.recent_window : 0;
    recent_.erase(recent_.begin(), recent_.lower_bound(oldest));
  }

  bool new_batch = false;
  const std::uint32_t id = batch_id(rec->batch, new_batch);
  // The reference is taken after batch_id, which may grow batches_ and move its entries.
  BatchEntry& b = batches_[id];
  // The first record fixes the batch's MAC. A later, different one goes to second_macs_ once, and
  // b.mac stays as it was.
  if (new_batch) {
    b.mac = rec->mac;
    b.seconds = rec->seconds;
  } else if (b.mac != rec->mac && reported_pairs_.insert(pair_key(rec->mac, id) ^ 1U).second) {
    second_macs_.push_back(SecondMac{id, rec->mac, rec->seconds});
    Finding f;
    f.kind = kFindingBatchTwoMacs;
    f.batch = std::string(rec->batch);
    f.mac = mac_to_colon(b.mac);
    f.time = timestamp_text(b.seconds);
    f.other_mac = mac_to_colon(rec->mac);
    f.other_time = std::string(rec->ts);
    f.detail = "batch " + f.batch + " recorded with " + f.mac + " and with " + f.other_mac;
    findings_.push_back(f);
    result.findings.push_back(std::move(f));
  }

  // try_emplace leaves an existing entry alone, so macs_ keeps the first batch seen for a MAC and
  // later batches are compared with that one.
  const auto [it, new_mac] = macs_.try_emplace(rec->mac, MacEntry{id, rec->seconds});
  if (!new_mac && it->second.batch != id && reported_pairs_.insert(pair_key(rec->mac, id)).second) {
    Finding f;
    f.kind = kFindingMacTwoBatches;
    f.mac = mac_to_colon(rec->mac);
    f.batch = std::string(batch_names_[it->second.batch]);
    f.time = timestamp_text(it->second.seconds);
    f.other_batch = std::string(rec->batch);
    f.other_time = std::string(rec->ts);
    f.detail = "MAC " + f.mac + " recorded for batch " + f.batch + " and for batch " + f.other_batch;
    findings_.push_back(f);
    result.findings.push_back(std::move(f));
  }
  return result;
}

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

// The cursor is exclusive and the result newest first: from positions 4, 7 and 9, before 9 with
// limit 1 gives 7. Passing 7 next continues with 4.
std::vector<KeptRecord> AuditAggregate::last_before(std::uint64_t before, std::size_t limit) const {
  std::vector<KeptRecord> out;
  // Positions grow along the deque: find the first at or past the cursor, go back from it.
  auto it = std::lower_bound(last_positions_.begin(), last_positions_.end(), before);
  auto i = static_cast<std::size_t>(it - last_positions_.begin());
  while (i > 0 && out.size() < limit) {
    --i;
    out.push_back(KeptRecord{last_positions_[i], last_[i]});
  }
  return out;
}

// Includes the given second, but sees only what feed has kept: nothing older than recent_window,
// and nothing at all when that is 0.
std::uint64_t AuditAggregate::records_since(std::uint32_t seconds) const {
  std::uint64_t n = 0;
  for (auto it = recent_.lower_bound(seconds); it != recent_.end(); ++it) n += it->second;
  return n;
}

// In order of first appearance, so an index into this list is the index set_mapped_at takes.
std::vector<std::string> AuditAggregate::batches() const {
  std::vector<std::string> out;
  out.reserve(batch_names_.size());
  for (const auto name : batch_names_) out.emplace_back(name);
  return out;
}

void AuditAggregate::set_mapped(std::string_view batch, Mac mac) {
  const auto it = batch_ids_.find(batch);
  if (it == batch_ids_.end()) return;
  BatchEntry& b = batches_[it->second];
  b.mapped = mac;
  b.has_mapping = true;
}

void AuditAggregate::set_mapped_at(std::size_t index, Mac mac) {
  if (index >= batches_.size()) return;
  batches_[index].mapped = mac;
  batches_[index].has_mapping = true;
}

void AuditAggregate::forget_mapping() {
  // Clearing the flag is enough, as mapped is read only where has_mapping is set.
  for (auto& b : batches_) b.has_mapping = false;
}

std::vector<Finding> AuditAggregate::mapping_findings(std::size_t first_batches) const {
  std::vector<Finding> out;
  auto check = [&](std::uint32_t id, Mac mac, std::uint32_t seconds) {
    const BatchEntry& b = batches_[id];
    // A batch recorded with A and later B, and mapped to B, gives one finding, for A.
    if (b.has_mapping && b.mapped == mac) return;
    Finding f;
    f.kind = b.has_mapping ? kFindingDiffersFromMapping : kFindingNotInMapping;
    f.batch = std::string(batch_names_[id]);
    f.mac = mac_to_colon(mac);
    f.time = timestamp_text(seconds);
    if (b.has_mapping) {
      f.other_mac = mac_to_colon(b.mapped);
      f.detail = "batch " + f.batch + " recorded with " + f.mac + ", mapped to " + f.other_mac + " today";
    } else {
      f.detail = "batch " + f.batch + " recorded with " + f.mac + ", not in the mapping today";
    }
    out.push_back(std::move(f));
  };
  const std::size_t n = std::min(first_batches, batches_.size());
  for (std::uint32_t id = 0; id < n; ++id) check(id, batches_[id].mac, batches_[id].seconds);
  for (const auto& s : second_macs_) {
    // Second MACs obey the same limit, so a batch beyond the first n yields no finding from either
    // loop.
    if (s.batch < n) check(s.batch, s.mac, s.seconds);
  }
  return out;
}

}  // namespace provctl
