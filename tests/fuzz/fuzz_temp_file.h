// One temporary file per fuzzing process, rewritten with each input, for the file readers.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fuzz_check.h"

namespace fuzz {

// Holds one descriptor open from construction to destruction and hands out the path, so a reader
// opens the file by name while the input arrives through the descriptor. The returned pointer
// lasts only as long as the object.
class TempFile {
 public:
  TempFile() {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/prov-fuzz-XXXXXX";
    fd_ = ::mkstemp(path_.data());
    FUZZ_CHECK(fd_ >= 0);
  }
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const char* write(const unsigned char* data, std::size_t size) {
    // Without this cut, a 3-byte input after a 10-byte one would leave 7 old bytes behind it.
    FUZZ_CHECK(::ftruncate(fd_, 0) == 0);
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      FUZZ_CHECK(n > 0);
      done += static_cast<std::size_t>(n);
    }
    return path_.c_str();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace fuzz
