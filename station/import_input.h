// The input of provctl import: a named file or standard input, read in blocks. The
// descriptor is owned from the moment it is opened, so a refusal after the open (a
// directory, a read error) closes it on the way out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/unique_fd.h"

namespace provctl {

class ImportInput {
 public:
  // "-" is standard input (left open at the end). Throws Failure when the file cannot be
  // opened or is a directory.
  explicit ImportInput(const std::string& path);

  // A named regular file that group or others may read.
  bool open_to_others() const { return open_to_others_; }
  // Up to n bytes into buf; 0 at the end. Throws Failure on a read error.
  std::size_t read(char* buf, std::size_t n);
  // The size of a regular file, 0 for anything else.
  std::uint64_t size() const { return size_; }

 private:
  prov::UniqueFd owned_;  // empty for standard input
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool open_to_others_ = false;
  std::string path_;
};

}  // namespace provctl
