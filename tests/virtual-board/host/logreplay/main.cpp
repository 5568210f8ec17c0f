// prov-logreplay: rebuilds the disk a device-mapper log-writes log recorded, as it would
// stand after a power cut at each point the log allows (write_log.h).
//
//   prov-logreplay entries LOG                     one line per entry
//   prov-logreplay list LOG [--from MARK]          one line per crash state:
//                                                  ID KIND UPTO LOST STEP (tab-separated)
//   prov-logreplay build LOG ID IMAGE [--from MARK]
//                                                  writes state ID over IMAGE (an existing
//                                                  file or device the size of the logged one)
//
// Status 0, or 1 with one line on standard error; 2 for a wrong command line.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "write_log.h"

namespace {

using prov::logreplay::CrashState;
using prov::logreplay::WriteLog;

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  int close() noexcept {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// The log device's bytes, mapped read-only.
class MappedFile {
 public:
  MappedFile() noexcept = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  int open(const char* path) noexcept {
    const Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return -1;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return -1;
    off_t size = st.st_size;
    if (S_ISBLK(st.st_mode)) size = ::lseek(fd.get(), 0, SEEK_END);
    if (size <= 0) {
      errno = EINVAL;
      return -1;
    }
    void* p = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (p == MAP_FAILED) return -1;
    data_ = p;
    size_ = static_cast<std::size_t>(size);
    return 0;
  }
  std::span<const unsigned char> bytes() const noexcept {
    return {static_cast<const unsigned char*>(data_), size_};
  }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

int usage() {
  std::fputs(
      "usage: prov-logreplay entries LOG\n"
      "       prov-logreplay list LOG [--from MARK]\n"
      "       prov-logreplay build LOG ID IMAGE [--from MARK]\n",
      stderr);
  return 2;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "prov-logreplay: %s\n", what.c_str());
  return 1;
}

int write_all_at(int fd, const unsigned char* data, std::size_t len, off_t at) noexcept {
  while (len > 0) {
    const ssize_t n = ::pwrite(fd, data, len, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    data += n;
    len -= static_cast<std::size_t>(n);
    at += n;
  }
  return 0;
}

// Applies the state's entries to the image: each write's data at its place, zeros over
// each discard (what a discarded range reads is not promised; zeros assume the least).
int build(const WriteLog& log, std::span<const unsigned char> bytes, const CrashState& state,
          const char* image) {
  Fd fd(::open(image, O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(std::string(image) + ": " + std::strerror(errno));
  const off_t end = ::lseek(fd.get(), 0, SEEK_END);
  if (end < 0) return fail(std::string(image) + ": " + std::strerror(errno));
  const auto image_sectors = static_cast<std::uint64_t>(end) / log.sector_size;
  const std::vector<unsigned char> zeros(1 << 20, 0);
  const std::uint64_t ss = log.sector_size;
  for (const std::size_t i : prov::logreplay::applied_entries(log, state)) {
    const auto& e = log.entries[i];
    // The image is the logged device's size: an entry past its end is not of this device.
    if (e.sector > image_sectors || e.nr_sectors > image_sectors - e.sector) {
      return fail(std::string(image) + ": entry " + std::to_string(i) + " lies past the end of the image");
    }
    const auto at = static_cast<off_t>(e.sector * ss);
    const std::uint64_t len = e.nr_sectors * ss;
    int rc = 0;
    if (e.is_discard()) {
      for (std::uint64_t done = 0; rc == 0 && done < len;) {
        const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(len - done, zeros.size()));
        rc = write_all_at(fd.get(), zeros.data(), part, at + static_cast<off_t>(done));
        done += part;
      }
    } else {
      rc = write_all_at(fd.get(), bytes.data() + e.data_offset, static_cast<std::size_t>(len), at);
    }
    if (rc != 0)
      return fail(std::string(image) + ": entry " + std::to_string(i) + ": " + std::strerror(errno));
  }
  if (fd.close() != 0) return fail(std::string(image) + ": " + std::strerror(errno));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string from;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--from") {
      if (i + 1 >= args.size()) return usage();
      from = args[i + 1];
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                 args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      break;
    }
  }
  if (args.size() < 2) return usage();
  const std::string& cmd = args[0];
  MappedFile file;
  if (file.open(args[1].c_str()) != 0) return fail(args[1] + ": " + std::strerror(errno));
  std::string error;
  const std::optional<WriteLog> log = prov::logreplay::parse_log(file.bytes(), &error);
  if (!log) return fail(args[1] + ": " + error);

  if (cmd == "entries" && args.size() == 2) {
    for (std::size_t i = 0; i < log->entries.size(); ++i) {
      const auto& e = log->entries[i];
      std::printf("%zu\tsector=%llu\tsectors=%llu\tflags=%s%s%s%s%s\t%s\n", i,
                  static_cast<unsigned long long>(e.sector), static_cast<unsigned long long>(e.nr_sectors),
                  e.is_flush() ? "F" : "", e.is_fua() ? "U" : "", e.is_discard() ? "D" : "",
                  e.is_mark() ? "M" : "", (e.flags & prov::logreplay::kFlagMetadata) != 0 ? "m" : "",
                  e.mark.c_str());
    }
    return 0;
  }
  const auto states = prov::logreplay::plan_states(*log, from);
  if (!states) return fail(args[1] + ": no mark '" + from + "' in the log");
  if (cmd == "list" && args.size() == 2) {
    for (std::size_t id = 0; id < states->size(); ++id) {
      const CrashState& s = (*states)[id];
      std::printf("%zu\t%s\t%zu\t%s\t%s\n", id, prov::logreplay::state_kind_name(s.kind), s.upto,
                  s.lost ? std::to_string(*s.lost).c_str() : "-", s.step.c_str());
    }
    return std::fflush(stdout) == 0 ? 0 : fail("cannot write the list");
  }
  if (cmd == "build" && args.size() == 4) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long id = std::strtoull(args[2].c_str(), &end, 10);
    if (errno != 0 || end == args[2].c_str() || *end != '\0' || id >= states->size()) {
      return fail("no state " + args[2] + " (the log has " + std::to_string(states->size()) + ")");
    }
    return build(*log, file.bytes(), (*states)[id], args[3].c_str());
  }
  return usage();
}
