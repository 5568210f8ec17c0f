#include "text/reply_limits.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace prov {

namespace {

// hiredis's string2ll: an optional '-', then "0" alone or a digit 1-9 and more digits, the
// whole text used, within long long. The scanner must read a length exactly as the reader
// will, or the two would disagree on where a reply ends.
bool parse_length(const char* s, std::size_t len, long long* out) noexcept {
  if (len == 0) return false;
  std::size_t i = 0;
  bool negative = false;
  if (s[0] == '-') {
    negative = true;
    i = 1;
    if (len == 1) return false;
  }
  // Zero is accepted only as this single byte: "-0" and "007" go on to the next test and fail
  // there, because a longer number must start with 1 to 9.
  if (len == 1 && s[0] == '0') {
    *out = 0;
    return true;
  }
  if (s[i] < '1' || s[i] > '9') return false;
  unsigned long long v = static_cast<unsigned long long>(s[i] - '0');
  for (++i; i < len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    const auto digit = static_cast<unsigned long long>(s[i] - '0');
    // Tested before multiplying, since unsigned overflow would wrap unnoticed. With v at
    // 1844674407370955161 a next digit of 5 just reaches ULLONG_MAX, while 6 lowers the quotient
    // to 1844674407370955160 and is refused.
    if (v > (ULLONG_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (negative) {
    // The negative range reaches one further than the positive one. That last magnitude does not
    // fit in a long long, so it is mapped to LLONG_MIN directly instead of being converted and
    // negated.
    if (v > static_cast<unsigned long long>(LLONG_MAX) + 1) return false;
    *out = v == static_cast<unsigned long long>(LLONG_MAX) + 1 ? LLONG_MIN : -static_cast<long long>(v);
  } else {
    if (v > static_cast<unsigned long long>(LLONG_MAX)) return false;
    *out = static_cast<long long>(v);
  }
  return true;
}

bool is_line_type(char c) noexcept {
  return c == '-' || c == '+' || c == ':' || c == ',' || c == '_' || c == '#' || c == '(';
}
bool is_string_type(char c) noexcept {
  return c == '$' || c == '=';
}
bool is_aggregate_type(char c) noexcept {
  return c == '*' || c == '%' || c == '|' || c == '~';
}

}  // namespace

void describe_reply_refusal(ReplyRefusal why, const ReplyLimits& limits, char* out,
                            std::size_t size) noexcept {
  switch (why) {
    case ReplyRefusal::too_large:
      std::snprintf(out, size, "Protocol error: reply larger than %zu bytes", limits.max_bytes);
      return;
    case ReplyRefusal::too_many:
      std::snprintf(out, size, "Protocol error: reply of more than %zu elements", limits.max_elements);
      return;
    case ReplyRefusal::too_deep:
      std::snprintf(out, size, "Protocol error: reply nested deeper than %zu arrays", limits.max_depth);
      return;
    case ReplyRefusal::not_protocol:
      std::snprintf(out, size, "Protocol error");
      return;
    case ReplyRefusal::push:
      std::snprintf(out, size, "Protocol error: push reply, not this protocol");
      return;
    case ReplyRefusal::none:
      break;
  }
  if (size > 0) out[0] = '\0';
}

ReplyScanner::ReplyScanner(const ReplyLimits& limits) noexcept : limits_(limits) {
  // left_ has kReplyMaxDepth slots, so a larger limit would let feed() write past its end.
  if (limits_.max_depth > kReplyMaxDepth) limits_.max_depth = kReplyMaxDepth;
}

// The depth matters as well as the state: between two elements of an open array state_ is also
// State::type.
bool ReplyScanner::between_replies() const noexcept {
  return refused_ == ReplyRefusal::none && state_ == State::type && depth_ == 0 && bytes_ == 0;
}

ReplyRefusal ReplyScanner::refuse(ReplyRefusal why) noexcept {
  refused_ = why;
  return why;
}

bool ReplyScanner::add_bytes(std::size_t n) noexcept {
  // bytes_ never exceeds max_bytes, so the subtraction cannot wrap, whereas bytes_ + n could.
  if (n > limits_.max_bytes - bytes_) return false;
  bytes_ += n;
  return true;
}

// In "*2\r\n*1\r\n:1\r\n:2\r\n", the end of ":1" takes the inner array from 1 to 0 and closes it,
// then the outer one from 2 to 1 and stops. The end of ":2" closes the outer array, and only then
// is a reply counted and the totals reset. Empty arrays are never put in left_, so no count starts
// at 0 and wraps.
void ReplyScanner::end_item(std::size_t* completed) noexcept {
  state_ = State::type;
  for (;;) {
    if (depth_ == 0) {
      ++*completed;
      bytes_ = 0;
      elements_ = 0;
      return;
    }
    if (--left_[depth_ - 1] > 0) return;
    --depth_;  // that array is whole: it was an element of the one around it
  }
}

ReplyRefusal ReplyScanner::end_number() noexcept {
  long long n = 0;
  // -1 is the only negative length with a meaning, nil.
  if (!parse_length(number_, number_len_, &n) || n < -1) return ReplyRefusal::not_protocol;
  nil_ = n == -1;
  if (nil_) return ReplyRefusal::none;  // the item ends here
  const auto count = static_cast<std::uint64_t>(n);
  if (is_string_type(kind_)) {
    // The whole string and its "\r\n" must fit, or it is refused before a byte of it is read.
    if (count > limits_.max_bytes || count + 2 > limits_.max_bytes - bytes_) return ReplyRefusal::too_large;
    payload_left_ = count;
    return ReplyRefusal::none;
  }
  const bool pairs = kind_ == '%' || kind_ == '|';
  // A map or attribute announces pairs, so "%600" passes the first test under a limit of 1024 but
  // fails the second with 1200 elements. The doubling cannot wrap, as count is at most LLONG_MAX.
  if (count > limits_.max_elements || (pairs ? 2 * count : count) > limits_.max_elements - elements_) {
    return ReplyRefusal::too_many;
  }
  payload_left_ = pairs ? 2 * count : count;
  // An empty array takes no slot in left_, so it is allowed even at the deepest level.
  if (payload_left_ > 0 && depth_ == limits_.max_depth) return ReplyRefusal::too_deep;
  elements_ += static_cast<std::size_t>(payload_left_);
  return ReplyRefusal::none;
}

ReplyRefusal ReplyScanner::feed(const char* data, std::size_t size, std::size_t* completed) noexcept {
  std::size_t done_here = 0;
  std::size_t* done = completed != nullptr ? completed : &done_here;
  *done = 0;
  if (refused_ != ReplyRefusal::none) return refused_;
  std::size_t i = 0;
  while (i < size) {
    switch (state_) {
      case State::type: {
        const char c = data[i];
        if (!add_bytes(1)) return refuse(ReplyRefusal::too_large);
        ++i;
        kind_ = c;
        cr_ = false;
        if (c == '>') return refuse(ReplyRefusal::push);
        if (is_line_type(c)) {
          state_ = State::line;
        } else if (is_string_type(c) || is_aggregate_type(c)) {
          state_ = State::number;
          number_len_ = 0;
        } else {
          return refuse(ReplyRefusal::not_protocol);
        }
        break;
      }
      case State::line: {
        // Up to the first "\r\n", which may straddle two chunks.
        const char* start = data + i;
        const std::size_t avail = size - i;
        std::size_t used = avail;
        bool ended = false;
        if (cr_ && start[0] == '\n') {
          used = 1;
          ended = true;
        } else {
          const void* nl = avail > 1 ? std::memchr(start + 1, '\n', avail - 1) : nullptr;
          while (nl != nullptr) {
            const auto at = static_cast<std::size_t>(static_cast<const char*>(nl) - start);
            if (start[at - 1] == '\r') {
              used = at + 1;
              ended = true;
              break;
            }
            nl = at + 1 < avail ? std::memchr(start + at + 1, '\n', avail - at - 1) : nullptr;
          }
        }
        if (!add_bytes(used)) return refuse(ReplyRefusal::too_large);
        i += used;
        if (ended) {
          end_item(done);
        } else {
          cr_ = start[avail - 1] == '\r';
        }
        break;
      }
      case State::number: {
        const char c = data[i];
        if (!add_bytes(1)) return refuse(ReplyRefusal::too_large);
        ++i;
        if (c == '\n' && number_len_ > 0 && number_[number_len_ - 1] == '\r') {
          --number_len_;
          const ReplyRefusal why = end_number();
          if (why != ReplyRefusal::none) return refuse(why);
          if (nil_ || (!is_string_type(kind_) && payload_left_ == 0)) {
            end_item(done);  // nil, or an empty array
          } else if (is_string_type(kind_)) {
            state_ = payload_left_ > 0 ? State::payload : State::payload_end;
            if (state_ == State::payload_end) payload_left_ = 2;
          } else {
            left_[depth_++] = payload_left_;
            state_ = State::type;
          }
          break;
        }
        // A longer line holds no number the reader would take.
        if (number_len_ + 1 >= sizeof number_) return refuse(ReplyRefusal::not_protocol);
        number_[number_len_++] = c;
        break;
      }
      case State::payload: {
        const std::size_t avail = size - i;
        const std::size_t take = payload_left_ < avail ? static_cast<std::size_t>(payload_left_) : avail;
        bytes_ += take;  // reserved when the length was read
        payload_left_ -= take;
        i += take;
        if (payload_left_ == 0) {
          state_ = State::payload_end;
          payload_left_ = 2;
        }
        break;
      }
      case State::payload_end: {
        // The reader skips the two bytes after a string without looking at them.
        bytes_ += 1;
        ++i;
        if (--payload_left_ == 0) end_item(done);
        break;
      }
    }
  }
  return ReplyRefusal::none;
}

}  // namespace prov
