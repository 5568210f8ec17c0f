// Progress on standard error, drawn only when it is a terminal and only once a run is
// large, a few times a second, and cleared at the end so that the summary stands alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace provctl {

class ProgressLine {
 public:
  ProgressLine(std::string what, std::uint64_t threshold);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // count items done; done_bytes of total_bytes (0: unknown) for the percentage.
  void update(std::uint64_t count, std::uint64_t done_bytes, std::uint64_t total_bytes);
  void finish();

 private:
  std::string what_;
  std::uint64_t threshold_;
  bool terminal_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace provctl
