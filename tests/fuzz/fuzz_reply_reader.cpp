// The reply scanner in front of hiredis's own reader, fed as a connection feeds them: the
// first byte picks how the rest is cut into chunks, each chunk goes through the scanner
// and, when let through, into the reader. Invariants: the reader never holds more
// unparsed bytes than a reply may have; every reply it gives keeps the limits and holds no
// push (a push is refused before the reader sees it, at any depth); and as
// long as the reader takes the stream, the scanner and the reader agree on how many
// replies have ended.
#include <hiredis/hiredis.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz_check.h"
#include "text/reply_limits.h"

namespace {

// Small limits, so that inputs of a few hundred bytes reach every one of them.
constexpr prov::ReplyLimits kLimits = {200, 12, 3};

struct Shape {
  std::size_t bytes = 0;
  std::size_t elements = 0;
  std::size_t depth = 0;
};

void measure(const redisReply* r, std::size_t depth, Shape* s) {
  FUZZ_CHECK(r != nullptr);
  FUZZ_CHECK(r->type != REDIS_REPLY_PUSH);
  if (depth > s->depth) s->depth = depth;
  if (r->str != nullptr) s->bytes += r->len;
  if (r->type == REDIS_REPLY_ARRAY || r->type == REDIS_REPLY_MAP || r->type == REDIS_REPLY_SET ||
      r->type == REDIS_REPLY_PUSH || r->type == REDIS_REPLY_ATTR) {
    s->elements += r->elements;
    for (std::size_t i = 0; i < r->elements; ++i) measure(r->element[i], depth + 1, s);
  }
}

struct ReaderDeleter {
  void operator()(redisReader* r) const { redisReaderFree(r); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned step = data[0] % 17 + 1;  // chunk sizes 1 to 17, varied below
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const std::size_t total = size - 1;

  std::unique_ptr<redisReader, ReaderDeleter> reader(redisReaderCreate());
  FUZZ_CHECK(reader != nullptr);
  reader->maxelements = static_cast<long long>(kLimits.max_elements);
  prov::ReplyScanner scanner(kLimits);
  std::size_t scanned = 0;
  std::size_t read = 0;
  std::size_t at = 0;
  unsigned n = step;
  while (at < total) {
    const std::size_t len = n < total - at ? n : total - at;
    n = n * 7 % 17 + 1;
    std::size_t completed = 0;
    const prov::ReplyRefusal why = scanner.feed(bytes + at, len, &completed);
    if (why != prov::ReplyRefusal::none && why != prov::ReplyRefusal::not_protocol) return 0;
    scanned += completed;
    // A protocol fault goes to the reader (it names the fault itself); nothing after it.
    if (redisReaderFeed(reader.get(), bytes + at, len) != REDIS_OK) return 0;
    at += len;
    for (;;) {
      void* got = nullptr;
      if (redisReaderGetReply(reader.get(), &got) != REDIS_OK) return 0;
      if (got == nullptr) break;
      Shape shape;
      measure(static_cast<redisReply*>(got), 0, &shape);
      freeReplyObject(got);
      FUZZ_CHECK(shape.bytes <= kLimits.max_bytes);
      FUZZ_CHECK(shape.elements <= kLimits.max_elements);
      FUZZ_CHECK(shape.depth <= kLimits.max_depth);
      ++read;
    }
    FUZZ_CHECK(reader->len - reader->pos <= kLimits.max_bytes);
    if (why == prov::ReplyRefusal::not_protocol) return 0;
    FUZZ_CHECK(read == scanned);
  }
  return 0;
}
