/*
 * Both writers cut the text to fit errstr; prepend builds it in a local buffer because snprintf
 * must not read from its own destination.
 */
#include "mapping/redis_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace prov {

void RedisError::set(int code, const char* format, ...) noexcept {
  err = code;
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(errstr, sizeof errstr, format, ap);
  va_end(ap);
}

void RedisError::prepend(const char* head) noexcept {
  char text[kRedisErrorSize];
  std::snprintf(text, sizeof text, "%s%s", head, errstr);
  std::memcpy(errstr, text, sizeof errstr);
}

}  // namespace prov
