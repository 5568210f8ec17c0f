/*
 * Turns the bytes of a source into CSV records, one character at a time. next drives the parse: it
 * takes characters through get, which refills the buffer through peek, and asks end_of_field
 * whether the character just read closes the field. The character in hand, c, is consumed already,
 * so each path out of next has to leave the reader just past a line end or at the end of the
 * input.
 */
#include "csv_reader.h"

#include <cstring>
#include <utility>

namespace provctl {

namespace {
constexpr std::size_t kBufferSize = std::size_t{64} * 1024;
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr std::size_t kByteOrderMarkSize = sizeof kByteOrderMark - 1;
}  // namespace

CsvReader::CsvReader(Source source) : source_(std::move(source)), buf_(kBufferSize) {}

int CsvReader::peek() {
  if (pos_ == len_) {
    // Once the source has returned 0 it is not called again.
    if (eof_) return kEnd;
    len_ = source_(buf_.data(), buf_.size());
    pos_ = 0;
    if (len_ == 0) {
      eof_ = true;
      return kEnd;
    }
  }
  // The cast keeps a byte 0xFF at 255; as a signed char it would be -1, which is kEnd.
  return static_cast<unsigned char>(buf_[pos_]);
}

int CsvReader::get() {
  const int c = peek();
  if (c != kEnd) {
    ++pos_;
    ++consumed_;
    if (c == '\n') ++line_;
  }
  return c;
}

void CsvReader::skip_byte_order_mark() {
  // The buffer is empty at the start: fill it until it holds the mark's length, so that a
  // source that gives a byte at a time is read the same.
  while (len_ < kByteOrderMarkSize && !eof_) {
    const std::size_t got = source_(buf_.data() + len_, buf_.size() - len_);
    if (got == 0) eof_ = true;
    len_ += got;
  }
  if (len_ >= kByteOrderMarkSize && std::memcmp(buf_.data(), kByteOrderMark, kByteOrderMarkSize) == 0) {
    pos_ = kByteOrderMarkSize;
    consumed_ = kByteOrderMarkSize;
  }
}

void CsvReader::skip_line() {
  for (int c = get(); c != kEnd && c != '\n'; c = get()) {
  }
}

bool CsvReader::end_of_field(int c, bool& record_done) {
  if (c == ',') return true;
  if (c == '\n' || c == kEnd) {
    record_done = true;
    return true;
  }
  // A CR without an LF after it ends nothing and is an ordinary byte of an unquoted field.
  if (c == '\r' && peek() == '\n') {
    get();
    record_done = true;
    return true;
  }
  return false;
}

bool CsvReader::next(CsvRecord& record) {
  record.fields.clear();
  record.error.clear();
  if (!started_) {
    started_ = true;
    skip_byte_order_mark();
  }
  // Blank and comment lines between records.
  int c = get();
  for (;;) {
    if (c == kEnd) return false;
    if (c == '\n') {
      c = get();
    } else if (c == '\r' && peek() == '\n') {
      get();
      c = get();
    } else if (c == '#') {
      skip_line();
      c = get();
    } else {
      break;
    }
  }
  // c is read but is no LF, so line_ still names the line it stands on.
  record.line = line_;

  auto fail = [&](const char* why) {
    record.fields.clear();
    record.error = why;
    return true;
  };

  bool record_done = false;
  while (!record_done) {
    if (record.fields.size() == kCsvMaxFields) {
      // With c an LF, the bad record's line is used up; skip_line would then swallow the next
      // record.
      if (c != '\n' && c != kEnd) skip_line();
      return fail("more than 64 fields");
    }
    std::string& field = record.fields.emplace_back();
    if (c == '"') {
      const std::size_t start_line = line_;
      for (;;) {
        c = get();
        if (c == kEnd) {
          record.line = start_line;
          return fail("quoted field not closed before the end of the file");
        }
        if (c == '"') {
          // Two quotes in a row stand for one, which is pushed below; a lone quote closes the
          // field.
          if (peek() == '"') {
            get();
          } else {
            break;
          }
        }
        if (field.size() == kCsvMaxField) {
          // Read on to the closing quote, so that the next record starts where it should.
          for (;;) {
            c = get();
            if (c == kEnd) return fail("field longer than 4096 bytes");
            if (c == '"') {
              if (peek() != '"') break;
              get();
            }
          }
          c = get();
          if (c != '\n' && c != kEnd) skip_line();
          return fail("field longer than 4096 bytes");
        }
        field.push_back(static_cast<char>(c));
      }
      c = get();
      if (!end_of_field(c, record_done)) {
        if (c != '\n') skip_line();
        return fail("text after the closing quote of a field");
      }
    } else {
      for (;;) {
        if (end_of_field(c, record_done)) break;
        if (c == '"') {
          skip_line();
          return fail("quote inside an unquoted field");
        }
        if (field.size() == kCsvMaxField) {
          skip_line();
          return fail("field longer than 4096 bytes");
        }
        field.push_back(static_cast<char>(c));
        c = get();
      }
    }
    // The comma is used up, so c becomes the next field's first character; a comma just before the
    // line end thus gives a last, empty field.
    if (!record_done) c = get();
  }
  return true;
}

}  // namespace provctl
