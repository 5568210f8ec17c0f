/*
 * Turns the raw bytes of a write log into entries, then lists the disk states a cut could leave
 * and the entries to apply for each. parse_log checks the bytes and yields a WriteLog, plan_states
 * walks its entries to make CrashStates, and applied_entries turns one state into indices to
 * replay. States hold entry indices, not data, so a state has meaning only with the log it was
 * planned from. Nothing is kept between calls.
 */
#include "write_log.h"

namespace prov::logreplay {
namespace {

constexpr std::uint64_t kKnownFlags = kFlagFlush | kFlagFua | kFlagDiscard | kFlagMark | kFlagMetadata;
constexpr std::size_t kEntryHeaderSize = 32;  // four 64-bit fields
constexpr std::size_t kSuperSize = 28;        // three 64-bit fields and one 32-bit one

// Folds from the highest byte down, so the result is the same on a host of either byte order.
// There is no bounds check: the caller must ensure that at + 8 bytes exist.
std::uint64_t le64(std::span<const unsigned char> bytes, std::size_t at) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 8; i-- > 0;) v = (v << 8) | bytes[at + i];
  return v;
}

std::uint32_t le32(std::span<const unsigned char> bytes, std::size_t at) noexcept {
  std::uint32_t v = 0;
  for (std::size_t i = 4; i-- > 0;) v = (v << 8) | bytes[at + i];
  return v;
}

std::optional<WriteLog> fail(std::string* error, std::string why) {
  if (error != nullptr) *error = std::move(why);
  return std::nullopt;
}

}  // namespace

std::optional<WriteLog> parse_log(std::span<const unsigned char> log, std::string* error) {
  if (log.size() < kSuperSize) return fail(error, "shorter than a log super block");
  if (le64(log, 0) != kLogMagic) return fail(error, "no log-writes super block (wrong magic)");
  if (le64(log, 8) != kLogVersion)
    return fail(error, "log version " + std::to_string(le64(log, 8)) + ", not 1");
  const std::uint64_t count = le64(log, 16);
  const std::uint32_t sector_size = le32(log, 24);
  if (sector_size < 512 || (sector_size & (sector_size - 1)) != 0) {
    return fail(error,
                "sector size " + std::to_string(sector_size) + " is not a power of two of at least 512");
  }
  WriteLog out;
  out.sector_size = sector_size;
  const std::uint64_t size = log.size();
  std::uint64_t at = sector_size;  // the first entry follows the super's sector
  // The count comes from the log, so nothing is reserved for it. Each pass moves at least one
  // sector on, so too large a count ends in the bounds check below.
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string where = "entry " + std::to_string(i);
    // Testing at > size first keeps the unsigned subtraction from wrapping, as when the log is
    // shorter than the super's sector.
    if (at > size || size - at < sector_size) return fail(error, where + " lies past the end of the log");
    LogEntry e;
    e.sector = le64(log, at);
    e.nr_sectors = le64(log, at + 8);
    e.flags = le64(log, at + 16);
    const std::uint64_t data_len = le64(log, at + 24);
    if ((e.flags & ~kKnownFlags) != 0)
      return fail(error, where + " has unknown flags " + std::to_string(e.flags));
    if (e.is_mark()) {
      // The subtraction cannot wrap, since sector_size is at least 512.
      if (data_len > sector_size - kEntryHeaderSize)
        return fail(error, where + ": its mark does not fit its sector");
      const auto* text = reinterpret_cast<const char*>(log.data() + at + kEntryHeaderSize);
      e.mark.assign(text, static_cast<std::size_t>(data_len));
    }
    at += sector_size;
    if (!e.is_mark() && !e.is_discard() && e.nr_sectors != 0) {
      // Dividing the room left avoids a product that could overflow 64 bits. With 512-byte
      // sectors, size 2048 and at 1024, two data sectors fit and three fail.
      if (e.nr_sectors > (size - at) / sector_size)
        return fail(error, where + ": its data lies past the end of the log");
      e.data_offset = at;
      at += e.nr_sectors * sector_size;
    }
    out.entries.push_back(std::move(e));
  }
  return out;
}

const char* state_kind_name(StateKind kind) noexcept {
  switch (kind) {
    case StateKind::flush:
      return "flush";
    case StateKind::ordered:
      return "ordered";
    case StateKind::lost:
      return "lost";
  }
  return "?";
}

std::optional<std::vector<CrashState>> plan_states(const WriteLog& log, const std::string& start_mark) {
  const std::vector<LogEntry>& entries = log.entries;
  const std::size_t n = entries.size();
  std::size_t start = 0;  // the first entry a state may end after
  std::string step;
  if (!start_mark.empty()) {
    std::size_t i = 0;
    while (i < n && !(entries[i].is_mark() && entries[i].mark == start_mark)) ++i;
    if (i == n) return std::nullopt;
    start = i + 1;
  }
  // The step of each prefix length: the last mark before it.
  std::vector<std::string> step_at(n + 1);
  // Starts at 0 even when start is later. A mark at entry i already names the prefix of length i +
  // 1, so the first state carries start_mark itself.
  for (std::size_t i = 0; i < n; ++i) {
    if (entries[i].is_mark()) step = entries[i].mark;
    step_at[i + 1] = step;
  }
  if (start == 0) step_at[0] = "";

  std::vector<CrashState> states;
  states.push_back({StateKind::ordered, start, std::nullopt, step_at[start]});
  for (std::size_t i = start; i < n; ++i) {
    const LogEntry& e = entries[i];
    // Tested before changes_disk, so a flush or FUA entry with data gives one state, not two.
    if (e.is_flush() || e.is_fua()) {
      states.push_back({StateKind::flush, i + 1, std::nullopt, step_at[i + 1]});
    } else if (e.changes_disk()) {
      states.push_back({StateKind::ordered, i + 1, std::nullopt, step_at[i + 1]});
    }
  }

  // The spans: from after one flush entry up to the next (or the end of the log).
  std::size_t span_begin = 0;
  // Runs to n inclusive so that writes after the last flush also form a span.
  for (std::size_t i = 0; i <= n; ++i) {
    if (i < n && !entries[i].is_flush()) continue;
    const std::size_t span_end = i;  // the flush entry itself is not applied
    if (span_end > start) {
      // Writes before the start mark are applied but never chosen as lost, even when their span
      // reaches past it.
      for (std::size_t w = std::max(span_begin, start); w < span_end; ++w) {
        const LogEntry& e = entries[w];
        if (!e.changes_disk() || e.is_fua()) continue;
        bool later_write = false;
        for (std::size_t k = w + 1; k < span_end && !later_write; ++k)
          later_write = entries[k].changes_disk();
        // Losing the last change equals a shorter prefix. With writes at 0 and 1 and a flush at 2,
        // only write 0 gives a lost state (upto 2); losing 1 would repeat the ordered state with
        // upto 1.
        if (!later_write) continue;
        states.push_back({StateKind::lost, span_end, w, step_at[span_end]});
      }
    }
    span_begin = i + 1;
  }
  return states;
}

std::vector<std::size_t> applied_entries(const WriteLog& log, const CrashState& state) {
  std::vector<std::size_t> out;
  const std::size_t upto = std::min(state.upto, log.entries.size());
  for (std::size_t i = 0; i < upto; ++i) {
    if (state.lost && *state.lost == i) continue;
    if (log.entries[i].changes_disk()) out.push_back(i);
  }
  return out;
}

}  // namespace prov::logreplay
