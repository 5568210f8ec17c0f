// The dashboard's limits on what one request may be (serve_limits.h), checked on the bytes
// as they arrive and before any of them reach the web library: the request line, each
// header line, the number of headers, the whole head and the body. A client that sends more is refused
// with one status as soon as it passes a limit, so no memory grows with what it sends.
// Pure.
#pragma once

#include <cstddef>
#include <string_view>

#include "serve_limits.h"

namespace provctl::serve {

struct HeadVerdict {
  enum class Kind { more, complete, refused };
  Kind kind = Kind::more;
  std::size_t request_size = 0;  // complete: the bytes of the request, body included
  int status = 0;                // refused: the HTTP status
  const char* reason = "";       // refused: one line for the answer's body
};

// Scans one connection's bytes: scan() is given everything received so far (a longer text
// each time, the same bytes first) and looks at each byte once. A line ends at LF (CR LF
// or LF alone); the head ends at an empty line. A request whose head is within the limits
// and whose body (Content-Length, no Transfer-Encoding) has arrived is complete; what the
// request means is left to the web library.
class RequestHeadScanner {
 public:
  HeadVerdict scan(std::string_view received);

 private:
  HeadVerdict refuse(int status, const char* reason);
  // One header line without its line end; false with the verdict set when refused.
  bool take_header(std::string_view line);

  std::size_t line_start_ = 0;
  std::size_t scanned_ = 0;  // bytes already searched for a line end
  bool request_line_done_ = false;
  bool head_done_ = false;
  std::size_t head_size_ = 0;
  std::size_t headers_ = 0;
  bool has_length_ = false;
  std::size_t content_length_ = 0;
  bool chunked_ = false;
  HeadVerdict verdict_;
};

}  // namespace provctl::serve
