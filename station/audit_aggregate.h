// The audit trail in memory: counts per day, hour and note, the findings (one MAC given to
// two batches, one batch given two MACs, records that differ from today's mapping,
// malformed records) and the last records. A record pushed twice (the same text twice in
// the list) is one board event: the repeat is counted once and is no finding. Records are fed one at a time
// in the order they were pushed (oldest first), so a report feeds the whole list once and a live view (watch,
// the dashboard) keeps feeding only what is new. Pure: no I/O.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "compact_table.h"
#include "text/audit_text.h"
#include "value_rules.h"

namespace provctl {

struct Finding {
  std::string kind;  // kFinding* below
  std::string mac;
  std::string batch;
  std::string time;
  std::string other_batch;
  std::string other_mac;
  std::string other_time;
  std::string detail;
  std::string problem;  // a mapping row's: what a board would make of its value
  std::string value;    // a mapping row's value as the check shows it
};

inline constexpr const char* kFindingMacTwoBatches = "mac-two-batches";
inline constexpr const char* kFindingBatchTwoMacs = "batch-two-macs";
inline constexpr const char* kFindingDiffersFromMapping = "differs-from-mapping";
inline constexpr const char* kFindingNotInMapping = "not-in-mapping";
inline constexpr const char* kFindingMalformed = "malformed";

struct AggregateOptions {
  std::size_t keep_last = 20;  // records kept for last()
  std::string since;           // "YYYY-MM-DD[ HH:MM:SS]", inclusive; empty: no bound
  std::string until;           // inclusive; a date alone means to the end of that day
  // Seconds of record time kept before the newest record, for records_since(); 0: none.
  std::uint32_t recent_window = 0;
};

// A kept record with its position in the list: 0 for the oldest record, counted over
// every record fed (malformed ones included), so a position stays put as records arrive.
// It keeps its text and where the parsed parts lie in it, so that a copy is whole and
// nothing is parsed twice.
class KeptRecord {
 public:
  // A text parsed already (the aggregate's), its record's views pointing into text.
  KeptRecord(std::uint64_t position, std::string_view text, const prov::AuditRecord& record);
  // A text from elsewhere, parsed here.
  KeptRecord(std::uint64_t position, std::string_view text);

  std::uint64_t position = 0;
  std::string text;
  // The record as parsed; the views point into text. None when text is no audit record.
  std::optional<prov::AuditRecord> record() const;

 private:
  struct Part {  // a view of the parsed record as a place in text (records are short)
    std::uint16_t at = 0;
    std::uint16_t size = 0;
  };
  std::string_view view_of(Part p) const { return std::string_view(text).substr(p.at, p.size); }

  void keep_parts(const prov::AuditRecord& record);

  bool parsed_ = false;
  std::uint64_t mac_ = 0;
  std::uint32_t seconds_ = 0;
  Part ts_, batch_, mac_text_, note_;
};

// What one record added.
struct FeedResult {
  bool counted = false;    // parsed and within the time window
  bool malformed = false;  // not an audit record
  bool repeated = false;   // byte for byte a record fed shortly before: not counted again
  // The parsed record (none when malformed); its views point into the text fed.
  std::optional<prov::AuditRecord> record;
  std::vector<Finding> findings;
};

class AuditAggregate {
 public:
  explicit AuditAggregate(AggregateOptions options = {});

  FeedResult feed(std::string_view text);
  // Room for about n records, so that a large list fills the maps without rehashing.
  void reserve(std::size_t n);

  std::uint64_t records() const { return records_; }  // counted records
  std::uint64_t malformed() const { return malformed_; }
  const std::map<std::string, std::uint64_t>& per_day() const { return per_day_; }
  const std::map<std::string, std::uint64_t>& per_hour() const { return per_hour_; }  // "YYYY-MM-DD HH"
  const std::map<std::string, std::uint64_t>& per_note() const { return per_note_; }  // "" : no note
  // Findings from the records alone, in the order they were found (malformed records: the
  // first kMalformedKept, and one more finding that counts the rest).
  std::vector<Finding> findings() const;
  const std::deque<KeptRecord>& last() const { return last_; }  // newest last
  // Records fed so far, malformed included: the position the next record gets.
  std::uint64_t fed() const { return fed_; }
  // Up to limit kept records whose position is below before, newest first: a page of the
  // kept records for a reader that goes back from a cursor.
  std::vector<KeptRecord> last_before(std::uint64_t before, std::size_t limit) const;
  // Counted records whose time is at or after seconds (the records' clock),
  // as far back as recent_window reaches from the newest record.
  std::uint64_t records_since(std::uint32_t seconds) const;
  // Counted records of the recent window in n bins of width seconds from from on.
  std::vector<std::uint64_t> records_in_bins(std::uint32_t from, std::uint32_t width, std::size_t n) const;
  // The times of consecutive records of the recent window, at or after from, that lie more
  // than longer_than seconds apart: the stops between them.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> gaps_since(std::uint32_t from,
                                                                  std::uint32_t longer_than) const;
  // The time of the newest record of the recent window; 0 when it holds none.
  std::uint32_t newest_recent() const;
  // Records dated after seconds are counted but kept out of the recent window (set by a
  // live reader to a little past its own clock).
  void set_latest_credible(std::uint32_t seconds) { latest_credible_ = seconds; }

  // Today's mapping. Batches the records name, for a reader that looks them up.
  std::vector<std::string> batches() const;
  // The same one at a time, without a copy of them all: index from 0 to batch_count(), the
  // distinct batches among the counted records (the boards provisioned).
  std::size_t batch_count() const { return batches_.size(); }
  std::string_view batch_at(std::size_t index) const { return batch_name(static_cast<std::uint32_t>(index)); }
  // Records what the mapping holds for batch now (ignored for a batch no record names).
  void set_mapped(std::string_view batch, Mac mac);
  // The same for the batch at index of batches(), without a lookup by name.
  void set_mapped_at(std::size_t index, Mac mac);
  void forget_mapping();
  // Records whose batch now maps to another MAC or to nothing, one finding per batch and
  // recorded MAC. Meaningful once the mapping was given; only the first first_batches
  // batches of batches() are looked at (those a reader has looked up).
  std::vector<Finding> mapping_findings(std::size_t first_batches = SIZE_MAX) const;

  static constexpr std::size_t kMalformedKept = 100;
  // A board pushes its record again, byte for byte, when it cannot tell whether the first
  // push reached a replica (after a fail-over, within about 10 s). A record is compared
  // with those of the last kRepeatSeconds of record time around its own and with the last
  // kRepeatRecords fed, whatever their time (a board clock that is off), and at most
  // kRepeatKept texts are kept: a repeat is counted once, and nothing that differs by a
  // byte is ever taken for one.
  static constexpr std::uint32_t kRepeatSeconds = 60;
  static constexpr std::uint64_t kRepeatRecords = 4096;
  static constexpr std::size_t kRepeatKept = 65536;

 private:
  struct SecondMac {  // a batch recorded with another MAC than its first
    std::uint32_t batch;
    Mac mac;
    std::uint32_t seconds;
  };

  std::uint32_t batch_id(std::string_view batch, bool& added);
  std::string_view batch_name(std::uint32_t id) const {
    return names_.view(batches_[id].name, batches_[id].name_size);
  }
  // The MAC entry of a MAC index element: a batch's first MAC, or a second MAC.
  Mac mac_of(std::uint32_t element) const {
    return (element & kSecondMac) != 0 ? second_macs_[element & ~kSecondMac].mac : batches_[element].mac;
  }
  bool in_window(std::string_view ts) const;
  // True when text is byte for byte a record fed shortly before (the same board event
  // pushed again); otherwise text is kept for the comparisons to come.
  bool seen_recently(std::string_view text, std::uint32_t seconds);

  AggregateOptions options_;
  std::string since_;
  std::string until_;
  std::uint64_t records_ = 0;
  std::uint64_t malformed_ = 0;
  std::map<std::string, std::uint64_t> per_day_;
  std::map<std::string, std::uint64_t> per_hour_;
  std::map<std::string, std::uint64_t> per_note_;
  std::deque<KeptRecord> last_;
  std::uint64_t fed_ = 0;
  std::map<std::uint32_t, std::uint64_t> recent_;  // records per second of record time
  std::uint32_t newest_seconds_ = 0;
  std::uint32_t latest_credible_ = UINT32_MAX;
  // Consecutive records mostly share their day, hour and note: the last counter of each.
  struct CounterCache {
    std::string key;
    std::uint64_t* count = nullptr;
  };
  static void count_in(std::map<std::string, std::uint64_t>& counts, CounterCache& cache,
                       std::string_view key);
  CounterCache day_cache_, hour_cache_, note_cache_;

  // A batch: its name in names_, its first MAC and time, today's mapping. 32 bytes.
  struct BatchEntry {
    Mac mac = 0;                // first MAC recorded
    Mac mapped = kNotMapped;    // today's mapping
    std::uint64_t name = 0;     // in names_
    std::uint32_t seconds = 0;  // time of the first record
    std::uint32_t name_size = 0;
  };
  static constexpr Mac kNotMapped = ~Mac{0};
  static constexpr std::uint32_t kSecondMac = 0x80000000U;  // MAC index: a second_macs_ element
  TextStore names_;
  std::vector<BatchEntry> batches_;
  TaggedElementIndex batch_index_;  // batches_ by name
  // Every MAC recorded, by number: a batch's first MAC (the batch's number) or a MAC a
  // batch was recorded with later (kSecondMac and its place in second_macs_). The time and
  // batch of its first record are the element's.
  ElementIndex mac_index_;
  // (MAC, batch and kind) pairs already reported: each is a finding once however often
  // its records repeat. Findings are few, so an ordered set of exact keys.
  std::set<std::pair<Mac, std::uint64_t>> reported_pairs_;
  std::vector<SecondMac> second_macs_;
  std::vector<Finding> findings_;

  // The records of the last kRepeatSeconds of record time (and at least the last
  // kRepeatRecords), by their text, for seen_recently().
  struct RecentText {
    std::uint64_t position;
    std::uint32_t seconds;
    std::size_t hash;
    std::string text;
  };
  struct RecentKey {  // a view of a text and its hash, worked out once
    std::string_view text;
    std::size_t hash;
    bool operator==(const RecentKey& other) const { return text == other.text; }
  };
  struct RecentHash {
    std::size_t operator()(const RecentKey& k) const { return k.hash; }
  };
  std::deque<RecentText> recent_texts_;
  std::unordered_set<RecentKey, RecentHash> recent_index_;  // views of recent_texts_
};

}  // namespace provctl
