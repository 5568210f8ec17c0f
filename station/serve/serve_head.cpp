/*
 * Decides, while a request is still arriving, whether it is incomplete, whole or over a limit.
 * scan walks the received bytes line by line and passes the lines after the request line to
 * take_header, which counts them and notes Content-Length and Transfer-Encoding. After the blank
 * line the body is judged by its declared length. Offsets count from the first byte received, so
 * one scanner serves one request, and a verdict other than more is final.
 */
#include "serve_head.h"

namespace provctl::serve {

namespace {

bool name_is(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != lower[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

HeadVerdict RequestHeadScanner::refuse(int status, const char* reason) {
  verdict_.kind = HeadVerdict::Kind::refused;
  verdict_.status = status;
  verdict_.reason = reason;
  return verdict_;
}

bool RequestHeadScanner::take_header(std::string_view line) {
  if (++headers_ > kMaxHeaders) {
    refuse(431, "too many header fields");
    return false;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return true;  // the library says what it makes of it
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trim(line.substr(colon + 1));
  if (name_is(name, "transfer-encoding")) {
    chunked_ = true;
  } else if (name_is(name, "content-length")) {
    std::size_t n = 0;
    // Nine digits at most keep n below 1000000000, so the sum cannot overflow; a longer value is
    // refused as too large before its characters are examined.
    if (value.empty() || value.size() > 9) {
      refuse(value.empty() ? 400 : 413, value.empty() ? "bad Content-Length" : "request body too large");
      return false;
    }
    for (const char c : value) {
      if (c < '0' || c > '9') {
        refuse(400, "bad Content-Length");
        return false;
      }
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    // Repeating the same length is accepted, but 5 followed by 6 is refused, as the end of the
    // body would be ambiguous.
    if (has_length_ && n != content_length_) {
      refuse(400, "two different Content-Length headers");
      return false;
    }
    has_length_ = true;
    content_length_ = n;
  }
  return true;
}

HeadVerdict RequestHeadScanner::scan(std::string_view received) {
  if (verdict_.kind != HeadVerdict::Kind::more) return verdict_;
  while (!head_done_) {
    const std::size_t nl = received.find('\n', scanned_);
    const std::size_t limit = request_line_done_ ? kMaxHeaderLine : kMaxRequestLine;
    if (nl == std::string_view::npos) {
      // No line end yet: the next call searches from here, while line_start_ keeps the beginning
      // of the unfinished line, so its length is still measured against the limit.
      scanned_ = received.size();
      if (received.size() - line_start_ > limit) {
        return request_line_done_ ? refuse(431, "header field too large")
                                  : refuse(414, "request line too long");
      }
      if (received.size() > kMaxHead) return refuse(431, "request header fields too large");
      return verdict_;
    }
    if (nl + 1 - line_start_ > limit) {
      return request_line_done_ ? refuse(431, "header field too large")
                                : refuse(414, "request line too long");
    }
    if (nl + 1 > kMaxHead) return refuse(431, "request header fields too large");
    std::string_view line = received.substr(line_start_, nl - line_start_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line_start_ = scanned_ = nl + 1;
    if (!request_line_done_) {
      request_line_done_ = true;
    } else if (line.empty()) {
      head_done_ = true;
      head_size_ = nl + 1;
    } else if (!take_header(line)) {
      return verdict_;
    }
  }
  if (chunked_) return refuse(400, "chunked request bodies are not accepted");
  if (content_length_ > kMaxBody) return refuse(413, "request body too large");
  // head_done_ stays set, so later calls skip the loop and only repeat these body checks.
  if (received.size() < head_size_ + content_length_) return verdict_;
  verdict_.kind = HeadVerdict::Kind::complete;
  // Bytes after the body are not counted: a 100-byte head with Content-Length 5 gives 105, however
  // much was received.
  verdict_.request_size = head_size_ + content_length_;
  return verdict_;
}

}  // namespace provctl::serve
