// The opening as the boards' two callers make it: the lookup's lines ("[redis]", an
// accepted AUTH and SELECT reported) or the audit's ("[redis-audit]", quiet on success),
// both with the hint of an AUTH that a server hung up on, the boards' reply limits, and
// the failure's line printed.
#pragma once

#include "mapping/redis_open.h"

namespace provtest {

enum class BoardCaller { lookup, audit };

inline const char* board_prefix(BoardCaller caller) {
  return caller == BoardCaller::lookup ? "[redis]" : "[redis-audit]";
}

inline prov::RedisContextPtr open_as(const prov::MappingSettings& settings, BoardCaller caller) {
  prov::RedisOpenLines lines(board_prefix(caller), settings, {caller == BoardCaller::lookup, true});
  prov::RedisConnection c = prov::redis_open(settings, prov::kBoardReplyLimits, &lines);
  if (!c) lines.failure(c);
  return c.take();
}

}  // namespace provtest
