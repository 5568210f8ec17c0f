// The write log of device-mapper's log-writes target, read from the bytes of its log
// device, and the crash states a replay rebuilds from it. Pure: bytes in, values out.
//
// The log (the kernel's own format, little-endian): a super block in the first sector
// (magic, version 1, the number of entries, the sector size of the logged device), then
// the entries one after another, each a header in a sector of its own (the first sector
// of the device, the number of sectors, the flags, the length of a mark's text), a
// write's data in the sectors that follow it, a mark's text inside the header's sector.
// Sectors are the logged device's own (the super's sector size).
//
// The target logs a write once a flush has made it durable (spliced before the flush
// entry that covered it) and a FUA write as soon as it completes, so a prefix of the log
// is a state of the disk that a cut could leave with a disk that keeps its writes in
// order. A cache that reorders can also lose any write that no flush covered yet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace prov::logreplay {

inline constexpr std::uint64_t kLogMagic = 0x6a736677736872ULL;
inline constexpr std::uint64_t kLogVersion = 1;

inline constexpr std::uint64_t kFlagFlush = 1;
inline constexpr std::uint64_t kFlagFua = 2;
inline constexpr std::uint64_t kFlagDiscard = 4;
inline constexpr std::uint64_t kFlagMark = 8;
inline constexpr std::uint64_t kFlagMetadata = 16;

struct LogEntry {
  std::uint64_t sector = 0;      // first sector of the logged device
  std::uint64_t nr_sectors = 0;  // sectors written or discarded
  std::uint64_t flags = 0;
  std::uint64_t data_offset = 0;  // byte offset of a write's data in the log
  std::string mark;               // a mark's text

  bool is_mark() const noexcept { return (flags & kFlagMark) != 0; }
  bool is_flush() const noexcept { return (flags & kFlagFlush) != 0; }
  bool is_fua() const noexcept { return (flags & kFlagFua) != 0; }
  bool is_discard() const noexcept { return (flags & kFlagDiscard) != 0; }
  // A write or a discard: it changes the device.
  bool changes_disk() const noexcept { return !is_mark() && nr_sectors != 0; }
};

struct WriteLog {
  std::uint32_t sector_size = 0;
  std::vector<LogEntry> entries;
};

// Reads the super and every entry it counts. Nothing (and the reason in *error) when the
// super is not a log-writes super of version 1, the sector size is not a power of two of
// at least 512, an entry carries an unknown flag or a mark longer than its sector, or an
// entry or its data lies past the end of the bytes.
std::optional<WriteLog> parse_log(std::span<const unsigned char> log, std::string* error);

enum class StateKind {
  flush,    // the log up to a flush or FUA entry
  ordered,  // the log up to a write between two flushes
  lost,     // a span between two flushes up to its end with one of its writes lost
};

const char* state_kind_name(StateKind kind) noexcept;

// One state of the disk after a cut: the entries [0, upto) applied in order, except the
// entry lost (a write of the span that ends at upto).
struct CrashState {
  StateKind kind = StateKind::ordered;
  std::size_t upto = 0;
  std::optional<std::size_t> lost;
  std::string step;  // the text of the last mark among the applied entries ("" before any)
};

// Every state after the mark start_mark (the first mark of that text; from the start of the
// log when it is empty): the state just after that mark, the log up to each write, flush
// or FUA entry after it, and for each span that ends in a flush entry (or at the end of
// the log) the span's end with any one of its writes lost (one write at a time, as
// CrashMonkey bounds its reorderings). A FUA write is never lost (durable when logged),
// nor a write that only a mark follows in its span (that state is an ordered one).
// Nothing when start_mark is not in the log.
std::optional<std::vector<CrashState>> plan_states(const WriteLog& log, const std::string& start_mark);

// The entries a state applies, in order: the writes and discards of [0, upto) but lost.
std::vector<std::size_t> applied_entries(const WriteLog& log, const CrashState& state);

}  // namespace prov::logreplay
