// A streaming reader of RFC 4180 CSV: quoted fields (with "" for a quote and line ends
// inside), CRLF or LF line ends. One UTF-8 byte-order mark at the very start of the input
// (as spreadsheets write a "CSV UTF-8" file) is skipped; anywhere else it is part of its
// field. Blank lines and lines that begin with '#' are skipped. It holds one buffer and one
// record at a time, so a file of any length reads in bounded memory.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace provctl {

inline constexpr std::size_t kCsvMaxField = 4096;  // a longer field is an error, not a cut
inline constexpr std::size_t kCsvMaxFields = 64;

struct CsvRecord {
  std::size_t line = 0;             // physical line on which the record starts (from 1)
  std::vector<std::string> fields;  // empty when error is set
  std::string error;                // why the record could not be read; the reader has
                                    // skipped to the next line and goes on from there
};

class CsvReader {
 public:
  // Fills the buffer with up to n bytes; 0 at the end of the input.
  using Source = std::function<std::size_t(char* buf, std::size_t n)>;
  explicit CsvReader(Source source);

  // The next record; false at the end of the input.
  bool next(CsvRecord& record);
  std::size_t bytes_read() const { return consumed_; }

 private:
  static constexpr int kEnd = -1;
  int get();
  int peek();
  void skip_line();
  // At the start of the input: skips a UTF-8 byte-order mark.
  void skip_byte_order_mark();
  // Ends the record on a line end after a field; false when c is none of ',', LF, CRLF, end.
  bool end_of_field(int c, bool& record_done);

  Source source_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::size_t consumed_ = 0;
  std::size_t line_ = 1;
  bool eof_ = false;
  bool started_ = false;
};

}  // namespace provctl
