// The station's CSV reader on arbitrary bytes, fed in chunks whose size the input picks:
// every record is fields within the bounds or one error, lines only grow, every byte is
// read, and the records read back unchanged once written out again fully quoted.
#include <cstdint>
#include <vector>

#include "csv_reader.h"
#include "fuzz_check.h"

namespace {

std::vector<provctl::CsvRecord> read_all(const std::string& text, std::size_t chunk) {
  std::size_t pos = 0;
  provctl::CsvReader reader([&](char* buf, std::size_t n) {
    std::size_t k = std::min(n, chunk);
    k = std::min(k, text.size() - pos);
    std::memcpy(buf, text.data() + pos, k);
    pos += k;
    return k;
  });
  std::vector<provctl::CsvRecord> out;
  provctl::CsvRecord rec;
  std::size_t last_line = 0;
  while (reader.next(rec)) {
    FUZZ_CHECK(rec.line > last_line);
    last_line = rec.line;
    if (rec.error.empty()) {
      FUZZ_CHECK(!rec.fields.empty() && rec.fields.size() <= provctl::kCsvMaxFields);
      for (const auto& f : rec.fields) FUZZ_CHECK(f.size() <= provctl::kCsvMaxField);
    } else {
      FUZZ_CHECK(rec.fields.empty());
    }
    out.push_back(rec);
  }
  FUZZ_CHECK(reader.bytes_read() == text.size());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 17;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto records = read_all(text, chunk);

  // The chunking changes nothing.
  const auto whole = read_all(text, 1 << 16);
  FUZZ_CHECK(whole.size() == records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    FUZZ_CHECK(whole[i].fields == records[i].fields && whole[i].error == records[i].error &&
               whole[i].line == records[i].line);
  }

  std::string again;
  std::vector<const provctl::CsvRecord*> good;
  for (const auto& r : records) {
    if (!r.error.empty()) continue;
    good.push_back(&r);
    for (std::size_t i = 0; i < r.fields.size(); ++i) {
      if (i != 0) again += ',';
      again += '"';
      for (const char c : r.fields[i]) {
        if (c == '"') again += '"';
        again += c;
      }
      again += '"';
    }
    again += "\r\n";
  }
  const auto reread = read_all(again, chunk);
  FUZZ_CHECK(reread.size() == good.size());
  for (std::size_t i = 0; i < good.size(); ++i) {
    FUZZ_CHECK(reread[i].error.empty());
    FUZZ_CHECK(reread[i].fields == good[i]->fields);
  }
  return 0;
}
