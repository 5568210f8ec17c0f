#include "import_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "station.h"

namespace provctl {

ImportInput::ImportInput(const std::string& path) : path_(path) {
  if (path == "-") {
    fd_ = STDIN_FILENO;
  } else {
    owned_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!owned_.valid()) throw Failure("cannot open " + path + ": " + std::strerror(errno));
    fd_ = owned_.get();
  }
  struct stat st {};
  if (::fstat(fd_, &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw Failure("cannot read " + path + ": a directory");
    if (S_ISREG(st.st_mode)) size_ = static_cast<std::uint64_t>(st.st_size);
    open_to_others_ = owned_.valid() && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0;
  }
}

std::size_t ImportInput::read(char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    throw Failure("cannot read " + path_ + ": " + std::strerror(errno));
  }
}

}  // namespace provctl
