// The station's CSV reader on arbitrary bytes, fed in chunks whose size the input picks:
// every record is fields within the bounds or one error, lines only grow, every byte is
// read, and the records read back unchanged once written out again fully quoted. The same
// text as a spreadsheet saves it reads the same: after a UTF-8 byte-order mark, and with
// CRLF for every LF (in a text without CR, the fields' line ends read back as CRLF).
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

bool same_records(const std::vector<provctl::CsvRecord>& a, const std::vector<provctl::CsvRecord>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].fields != b[i].fields || a[i].error != b[i].error || a[i].line != b[i].line) return false;
  }
  return true;
}

bool has_too_long_field(const std::vector<provctl::CsvRecord>& records) {
  for (const auto& r : records) {
    if (r.error == "field longer than 4096 bytes") return true;
  }
  return false;
}

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 17;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto records = read_all(text, chunk);

  // The chunking changes nothing.
  const auto whole = read_all(text, 1 << 16);
  FUZZ_CHECK(same_records(whole, records));

  // A byte-order mark before the text is skipped; a text that starts with one has its own
  // mark skipped and the added one read as bytes of the first field.
  if (text.rfind(kByteOrderMark, 0) != 0) {
    FUZZ_CHECK(same_records(read_all(kByteOrderMark + text, chunk), records));
  }

  // CRLF for every LF: the same records, each field's CRLF where the text had LF. A field
  // grown past the bound by its CRs is the one difference, and that text is not compared.
  if (text.find('\r') == std::string::npos) {
    std::string crlf;
    for (const char c : text) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    std::vector<provctl::CsvRecord> with_crlf = read_all(crlf, chunk);
    if (!has_too_long_field(with_crlf) && !has_too_long_field(records)) {
      for (auto& r : with_crlf) {
        for (auto& f : r.fields) {
          std::string lf;
          for (const char c : f) {
            if (c != '\r') lf += c;
          }
          f = lf;
        }
      }
      FUZZ_CHECK(same_records(with_crlf, records));
    }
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
