// Every limit of the dashboard's front door, in one table. The first group is checked by
// the front door itself (serve_listener.h, serve_head.h) on the bytes as they arrive in the
// kernel, before libmicrohttpd is given the connection: libmicrohttpd refuses an
// over-long head only with an answer of its own (no reason a client can act on, none of
// the dashboard's security headers), refuses too many connections from one address
// without any answer, and bounds a request only by idle time, so a client that sends one
// header line a second would never be cut. The second group is libmicrohttpd's own.
#pragma once

#include <chrono>
#include <cstddef>

namespace provctl::serve {

// --- checked by the front door ---------------------------------------------------------
//                                                                        refused with
inline constexpr std::size_t kMaxTarget = 2048;  // request target: 414
// The request line: the target with room for a method, two blanks, the version and CR LF.
inline constexpr std::size_t kMaxRequestLine = kMaxTarget + 32;  // 414
inline constexpr std::size_t kMaxHeaderLine = 8192;              // one header line, line end included: 431
inline constexpr std::size_t kMaxHeaders = 100;                  // 431
inline constexpr std::size_t kMaxHead = std::size_t{60} * 1024;  // request line, headers, blank line: 431
inline constexpr std::size_t kMaxBody = 4096;  // a longer Content-Length 413; chunked bodies 400
inline constexpr std::size_t kMaxRequest = kMaxHead + kMaxBody;
inline constexpr std::chrono::milliseconds kRequestDeadline{5000};  // accept to whole request: 408
inline constexpr std::size_t kMaxPerPeer = 32;                      // connections of one address: 429
inline constexpr std::size_t kMaxConnections = 256;                 // in all; more wait in the kernel's queue
inline constexpr int kBacklog = 64;                                 // that queue

// --- libmicrohttpd's, for a request the front door handed on ----------------------------
// A client that takes no byte of the answer for this long is dropped.
inline constexpr unsigned kAnswerIdleSeconds = 10;
// Memory of one connection: the whole request (already checked) and the answer's head.
inline constexpr std::size_t kConnectionMemory = 2 * kMaxRequest;
inline constexpr unsigned kHttpThreads = 4;  // answering; a slow client holds none of them

}  // namespace provctl::serve
