// The audit record's parser (core/text/audit_text) and the aggregate that report, watch and
// serve feed, on arbitrary records of any length and any bytes. The input is records split
// at "\xFF\xFF"; inside a record "\xFE\xFE" k c stands for the byte c written 2^(k % 23)
// times (4 MiB in all at most), so that a short input can carry a batch or a note of
// megabytes. A parsed record keeps to the boards' limits and its parts lie inside it; the
// writer builds the same text again from its parts; the aggregate counts every record
// once, as a record or as malformed, keeps nothing longer than a record may be, and hands
// out the record it parsed.
#include <cstdint>
#include <cstring>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "audit_aggregate.h"
#include "fuzz_check.h"
#include "text/audit_text.h"

namespace {

constexpr std::size_t kMaxExpanded = 4U << 20;  // of all the records of one input

std::vector<std::string> records_of(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> out(1);
  std::size_t expanded = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFF && i + 1 < size && data[i + 1] == 0xFF) {
      out.emplace_back();
      ++i;
    } else if (data[i] == 0xFE && i + 3 < size && data[i + 1] == 0xFE) {
      const std::size_t n = std::size_t{1} << (data[i + 2] % 23);
      if (expanded + n <= kMaxExpanded) {
        out.back().append(n, static_cast<char>(data[i + 3]));
        expanded += n;
      }
      i += 3;
    } else {
      out.back().push_back(static_cast<char>(data[i]));
    }
  }
  return out;
}

bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

bool has_control(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  provctl::AggregateOptions options;
  options.keep_last = data[0] % 8;
  options.recent_window = (data[0] & 8) != 0 ? 600 : 0;
  const std::vector<std::string> records = records_of(data + 1, size - 1);

  provctl::AuditAggregate agg(options);
  std::uint64_t parsed = 0;
  std::uint64_t repeats = 0;
  std::set<std::string> earlier;  // every text fed before: a repeat is one of them, byte for byte
  for (const std::string& text : records) {
    const auto rec = prov::parse_audit_record(text);
    if (rec) {
      ++parsed;
      FUZZ_CHECK(text.size() <= prov::kMaxAuditRecordLength);
      FUZZ_CHECK(!rec->batch.empty() && rec->batch.size() <= prov::kMaxAuditBatch);
      FUZZ_CHECK(rec->batch.find(' ') == std::string_view::npos && !has_control(rec->batch));
      FUZZ_CHECK(inside(rec->ts, text) && inside(rec->batch, text) && inside(rec->mac_text, text));
      FUZZ_CHECK(rec->note.empty() || inside(rec->note, text));
      FUZZ_CHECK(rec->mac_text.size() == 17 && provctl::mac_to_colon(rec->mac).size() == 17);
      // The stamp's seconds give a stamp that gives the same seconds.
      std::uint32_t again = 0;
      FUZZ_CHECK(prov::timestamp_seconds(prov::timestamp_text(rec->seconds).view(), again));
      FUZZ_CHECK(again == rec->seconds);
      // The writer, given the parts, builds the very text (a note holding " note=" among
      // them: it is taken from the first).
      const std::string ts(rec->ts), batch(rec->batch), mac(rec->mac_text), note(rec->note);
      char built[prov::kAuditRecordSize];
      prov::build_audit_record(ts.c_str(), batch.c_str(), mac.c_str(), note.c_str(), built);
      FUZZ_CHECK(std::string_view(built, std::strlen(built)) == text || text.find('\0') != std::string::npos);
    }
    const provctl::FeedResult fed = agg.feed(text);
    FUZZ_CHECK(fed.malformed == !rec.has_value());
    FUZZ_CHECK(fed.record.has_value() == rec.has_value());
    if (fed.record) {
      FUZZ_CHECK(fed.record->batch == rec->batch && fed.record->note == rec->note);
      FUZZ_CHECK(fed.record->mac == rec->mac && fed.record->seconds == rec->seconds);
    }
    FUZZ_CHECK(!fed.repeated || (rec.has_value() && earlier.count(text) == 1));
    FUZZ_CHECK(fed.counted == (rec.has_value() && !fed.repeated));
    if (fed.repeated) ++repeats;
    earlier.insert(text);
    for (const auto& f : fed.findings) FUZZ_CHECK(f.detail.size() <= 4 * 200 + 300);
  }

  FUZZ_CHECK(agg.fed() == records.size());
  FUZZ_CHECK(agg.records() == parsed - repeats);
  FUZZ_CHECK(agg.malformed() == records.size() - parsed);
  const auto day_total = std::accumulate(agg.per_day().begin(), agg.per_day().end(), std::uint64_t{0},
                                         [](std::uint64_t n, const auto& kv) { return n + kv.second; });
  FUZZ_CHECK(day_total == parsed - repeats);
  FUZZ_CHECK(agg.last().size() <= options.keep_last);
  for (const auto& kept : agg.last()) {
    FUZZ_CHECK(kept.text.size() <= prov::kMaxAuditRecordLength);
    // A kept record hands out what parsing its text gives, its views inside its own text.
    const auto mine = kept.record();
    const auto again = prov::parse_audit_record(kept.text);
    FUZZ_CHECK(mine && again && mine->ts == again->ts && mine->batch == again->batch);
    FUZZ_CHECK(mine->mac_text == again->mac_text && mine->note == again->note && mine->mac == again->mac);
    FUZZ_CHECK(inside(mine->batch, kept.text) && (mine->note.empty() || inside(mine->note, kept.text)));
  }
  for (const auto& kept : agg.last_before(UINT64_MAX, 1000)) FUZZ_CHECK(kept.position < agg.fed());

  // Today's mapping: every other batch mapped to its first MAC, the rest to nothing.
  const std::vector<std::string> batches = agg.batches();
  for (std::size_t i = 0; i < batches.size(); ++i) {
    FUZZ_CHECK(!batches[i].empty() && batches[i].size() <= prov::kMaxAuditBatch);
    if (i % 2 == 0) agg.set_mapped_at(i, static_cast<provctl::Mac>(i));
  }
  const auto mapping = agg.mapping_findings();
  FUZZ_CHECK(mapping.size() <= parsed);
  FUZZ_CHECK(agg.findings().size() <= records.size() + 1);
  return 0;
}
