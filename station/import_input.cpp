#include "import_input.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/file_io.h"
#include "station.h"

namespace provctl {

ImportInput::ImportInput(const std::string& path) : path_(path) {
  prov::PrivateFileFacts facts;
  if (path == "-") {
    fd_ = STDIN_FILENO;
    facts = prov::check_private_file(fd_, false);
  } else {
    prov::PrivateFile file = prov::open_private_file(path.c_str(), false);
    if (file.facts.error == prov::PrivateFileError::cannot_open) {
      throw Failure("cannot open " + path + ": " + std::strerror(file.facts.error_number));
    }
    owned_ = std::move(file.fd);
    // fd_ only borrows the number; owned_ closes it, so the two must stay together.
    fd_ = owned_.get();
    facts = file.facts;
  }
  // An input that cannot be examined is still read; it only has no size to show.
  if (facts.error == prov::PrivateFileError::cannot_stat) return;
  if (facts.error == prov::PrivateFileError::directory)
    throw Failure("cannot read " + path + ": a directory");
  size_ = facts.size;
  // owned_ is empty for standard input, so that source is not flagged, even when redirected from a
  // widely readable file.
  open_to_others_ = owned_.valid() && facts.regular && facts.open_to_group_or_others();
}

std::size_t ImportInput::read(char* buf, std::size_t n) {
  const ssize_t got = prov::read_up_to(fd_, buf, n);
  if (got < 0) throw Failure("cannot read " + path_ + ": " + std::strerror(errno));
  return static_cast<std::size_t>(got);
}

}  // namespace provctl
