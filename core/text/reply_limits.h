// Bounds on what a mapping-service reply may hold, checked on the bytes as they arrive,
// before hiredis's reader sees them. The reader itself grows its buffer until a bulk
// string is whole and makes an object for every element an array announces, so a server
// that announces a 1 GiB string or a billion elements would otherwise have the memory it
// asks for. The scanner follows the protocol as hiredis 1.2 reads it (the same type
// bytes, the same number rules) just far enough to know where each reply ends and how
// large it is; what it lets through, the reader parses.
#pragma once

#include <cstddef>
#include <cstdint>

namespace prov {

struct ReplyLimits {
  std::size_t max_bytes;     // every byte of one reply, headers included
  std::size_t max_elements;  // every element of one reply, nested ones included
  std::size_t max_depth;     // arrays within arrays; at most kReplyMaxDepth
};

inline constexpr std::size_t kReplyMaxDepth = 8;

// The boards' replies: a value, a time, an address, a role. 64 KiB is some hundred times
// the longest value the boards use.
inline constexpr ReplyLimits kBoardReplyLimits = {std::size_t{64} * 1024, 1024, kReplyMaxDepth};
// The station reads pages (10000 audit records, scans of the mapping): larger, still bounded.
inline constexpr ReplyLimits kStationReplyLimits = {std::size_t{64} * 1024 * 1024, std::size_t{1024} * 1024,
                                                    kReplyMaxDepth};

enum class ReplyRefusal : std::uint8_t {
  none,
  too_large,     // more than max_bytes, or a string announced that would make it so
  too_many,      // more than max_elements
  too_deep,      // nested deeper than max_depth
  not_protocol,  // a type byte or a length that hiredis would refuse as well
  push,          // a RESP3 push ('>'): no client here asks for RESP3 or subscribes, and
                 // hiredis would drop it unseen and wait on, so it ends the stream here
};

// The operator's words for a refusal ("reply larger than 65536 bytes", ...), in out.
void describe_reply_refusal(ReplyRefusal why, const ReplyLimits& limits, char* out,
                            std::size_t size) noexcept;

// Follows a stream of replies, one chunk at a time, in the order the bytes arrive.
class ReplyScanner {
 public:
  explicit ReplyScanner(const ReplyLimits& limits) noexcept;

  // Scans one chunk. none when every byte of it may go to the reader; otherwise the
  // refusal, and the scanner stays refused (the stream cannot be trusted past it).
  // *completed (when not null) receives how many replies ended within the chunk.
  ReplyRefusal feed(const char* data, std::size_t size, std::size_t* completed) noexcept;

  ReplyRefusal refused() const noexcept { return refused_; }
  // Whether the scanner stands between two replies (nothing of a reply seen yet).
  bool between_replies() const noexcept;

 private:
  enum class State : std::uint8_t { type, line, number, payload, payload_end };
  ReplyRefusal refuse(ReplyRefusal why) noexcept;
  bool add_bytes(std::size_t n) noexcept;
  ReplyRefusal end_number() noexcept;
  void end_item(std::size_t* completed) noexcept;

  ReplyLimits limits_;
  ReplyRefusal refused_ = ReplyRefusal::none;
  State state_ = State::type;
  char kind_ = 0;         // the type byte of the item being read
  bool cr_ = false;       // the last byte of a line was '\r'
  char number_[24] = {};  // the length line of a string or an array
  std::size_t number_len_ = 0;
  bool nil_ = false;                // the length read was -1
  std::uint64_t payload_left_ = 0;  // bytes of a string still to come (then "\r\n")
  std::size_t bytes_ = 0;           // of the current reply
  std::size_t elements_ = 0;        // of the current reply
  std::size_t depth_ = 0;
  std::uint64_t left_[kReplyMaxDepth] = {};  // elements still to come in each open array
};

}  // namespace prov
