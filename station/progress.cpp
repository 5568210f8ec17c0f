/*
 * Redraws one line on standard error in place: update returns to the line's start before it
 * writes, and finish erases the line. drawn_ ties them together, so finish, which the destructor
 * also calls, writes nothing when no line is up.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

namespace provctl {

ProgressLine::ProgressLine(std::string what, std::uint64_t threshold)
    : what_(std::move(what)), threshold_(threshold), terminal_(::isatty(STDERR_FILENO) == 1) {}

ProgressLine::~ProgressLine() {
  finish();
}

void ProgressLine::update(std::uint64_t count, std::uint64_t done_bytes, std::uint64_t total_bytes) {
  if (!terminal_ || count <= threshold_) return;
  const auto now = std::chrono::steady_clock::now();
  // The first draw is not held back, as last_ has no real time yet.
  if (drawn_ && now - last_ < std::chrono::milliseconds(200)) return;
  last_ = now;
  drawn_ = true;
  if (total_bytes > 0) {
    const auto pct = static_cast<unsigned>(done_bytes * 100 / total_bytes);
    // Twenty marks are 100%: 57% gives 57 / 5 = 11.
    const unsigned bar = pct / 5;
    std::fprintf(stderr, "\r%s [%-20.*s] %3u%% %llu rows", what_.c_str(), static_cast<int>(bar),
                 "====================", pct, static_cast<unsigned long long>(count));
  } else {
    std::fprintf(stderr, "\r%s %llu rows", what_.c_str(), static_cast<unsigned long long>(count));
  }
  std::fflush(stderr);
}

void ProgressLine::finish() {
  if (!drawn_) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace provctl
