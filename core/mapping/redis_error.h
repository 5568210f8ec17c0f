// What an opening step failed at, kept as hiredis keeps its own error inside its context:
// a code and the text the operator reads. The steps fill it and print nothing; whoever
// opened the connection prints its own line with its own prefix.
#pragma once

#include <cstddef>

namespace prov {

// The longest text a step gives, an opening's reason among them: 400 bytes. A server's own
// error text (AUTH, SELECT, a sentinel's answer) is cut to fit; Redis's are far shorter.
inline constexpr std::size_t kRedisErrorSize = 400;

// RedisError::err. 0: nothing failed.
enum RedisErr : int {
  kRedisErrSettings = 1,  // the settings are unusable: nothing was sent
  kRedisErrConnect,       // no connection: refused, unreachable, out of time, not bound
  kRedisErrTls,           // the TLS module, its files or the handshake
  kRedisErrAuth,          // AUTH refused, or without reply
  kRedisErrAuthHungUp,    // AUTH without reply from a server that closed the connection
  kRedisErrSelect,        // SELECT refused, or without reply
  kRedisErrSentinel,      // a sentinel gave no address: no reply, an error, nil, garbage
  kRedisErrNoMaster,      // the sentinels named no master that could be opened and confirmed
};

struct RedisError {
  int err = 0;
  char errstr[kRedisErrorSize] = {};

  // Sets err and the text (printf's rules, cut to fit).
  void set(int code, const char* format, ...) noexcept __attribute__((format(printf, 3, 4)));
  // Puts head before the text there is (cut to fit).
  void prepend(const char* head) noexcept;
};

}  // namespace prov
