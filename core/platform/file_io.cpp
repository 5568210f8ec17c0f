#include "platform/file_io.h"

#include <fcntl.h>
#include <string.h>  // explicit_bzero
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/unique_fd.h"

namespace prov::fileio {
namespace {

constexpr int kMaxLinks = 40;              // what the kernel allows in one path walk
constexpr std::size_t kTempBaseMax = 200;  // keeps the temporary name within NAME_MAX
constexpr int kTempAttempts = 64;

// Appends src to out (holding len characters) if it fits; false otherwise.
bool append(char* out, std::size_t size, std::size_t& len, const char* src, std::size_t n) noexcept {
  if (len + n >= size) return false;
  std::memcpy(out + len, src, n);
  len += n;
  out[len] = '\0';
  return true;
}

// The directory part of path ("." when it has none) and its last component.
void split_path(const char* path, char* dir, std::size_t dir_size, const char** base) noexcept {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::memcpy(dir, ".", 2);
    *base = path;
    return;
  }
  std::size_t n = static_cast<std::size_t>(slash - path);
  if (n == 0) n = 1;  // "/name": the root directory
  if (n >= dir_size) n = dir_size - 1;
  std::memcpy(dir, path, n);
  dir[n] = '\0';
  *base = slash + 1;
}

std::uint64_t temp_suffix_bits() noexcept {
  std::uint64_t bits = 0;
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) return bits;
  // No entropy yet (early boot): the pid, the clock and a counter still differ per try.
  static std::atomic<std::uint64_t> counter{0};
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (static_cast<std::uint64_t>(getpid()) << 40) ^ static_cast<std::uint64_t>(ts.tv_nsec) ^
         (static_cast<std::uint64_t>(ts.tv_sec) << 20) ^ (++counter * 0x9E3779B97F4A7C15ULL);
}

// Creates "<dir>/.<base>.tmp-XXXXXX" exclusively with mode (less the umask). The
// descriptor, with the name in temp_path, or -1.
int create_temp(const char* dir, const char* base, mode_t mode, char* temp_path, std::size_t size) noexcept {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::size_t base_len = std::strlen(base);
  if (base_len > kTempBaseMax) base_len = kTempBaseMax;
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::uint64_t bits = temp_suffix_bits();
    char suffix[7];
    for (char& c : suffix) {
      c = kAlphabet[bits % (sizeof kAlphabet - 1)];
      bits /= sizeof kAlphabet - 1;
    }
    suffix[6] = '\0';
    std::size_t len = 0;
    temp_path[0] = '\0';
    if (!append(temp_path, size, len, dir, std::strlen(dir)) || !append(temp_path, size, len, "/.", 2) ||
        !append(temp_path, size, len, base, base_len) || !append(temp_path, size, len, ".tmp-", 5) ||
        !append(temp_path, size, len, suffix, 6)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    const int fd = open_retry(temp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

int fsync_directory(const char* dir) noexcept {
  UniqueFd fd(open_retry(dir, O_RDONLY | O_DIRECTORY));
  if (!fd.valid()) return -1;
  // File systems that cannot sync a directory say EINVAL; their rename is as durable as
  // it gets there.
  if (fsync_retry(fd.get()) != 0 && errno != EINVAL) return -1;
  return 0;
}

}  // namespace

int open_retry(const char* path, int flags, mode_t mode) noexcept {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int write_all(int fd, const void* data, std::size_t len) noexcept {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    const ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return 0;
}

int fsync_retry(int fd) noexcept {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int resolve_link_target(const char* path, char* out, std::size_t size) noexcept {
  std::size_t len = 0;
  out[0] = '\0';
  if (!append(out, size, len, path, std::strlen(path))) {
    errno = ENAMETOOLONG;
    return -1;
  }
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st {};
    if (::lstat(out, &st) != 0) return errno == ENOENT ? 0 : -1;
    if (!S_ISLNK(st.st_mode)) return 0;
    if (hops == kMaxLinks) break;

    char link[PATH_MAX];
    const ssize_t n = ::readlink(out, link, sizeof link - 1);
    if (n < 0) return -1;
    if (static_cast<std::size_t>(n) >= sizeof link - 1) {
      errno = ENAMETOOLONG;
      return -1;
    }
    link[n] = '\0';

    char next[PATH_MAX];
    std::size_t next_len = 0;
    next[0] = '\0';
    if (link[0] != '/') {
      // A relative link is relative to the directory that holds the link.
      char dir[PATH_MAX];
      const char* base = nullptr;
      split_path(out, dir, sizeof dir, &base);
      if (!append(next, sizeof next, next_len, dir, std::strlen(dir)) ||
          !append(next, sizeof next, next_len, "/", 1)) {
        errno = ENAMETOOLONG;
        return -1;
      }
    }
    if (!append(next, sizeof next, next_len, link, static_cast<std::size_t>(n)) || next_len >= size) {
      errno = ENAMETOOLONG;
      return -1;
    }
    std::memcpy(out, next, next_len + 1);
  }
  errno = ELOOP;
  return -1;
}

int replace_file(const char* path, const void* data, std::size_t len, bool owner_only) noexcept {
  if (path == nullptr || (data == nullptr && len > 0)) {
    errno = EINVAL;
    return -1;
  }
  char target[PATH_MAX];
  if (resolve_link_target(path, target, sizeof target) != 0) return -1;

  struct stat old {};
  bool exists = false;
  if (::stat(target, &old) == 0) {
    // Renaming over a device or FIFO would replace the node instead of writing to it.
    if (!S_ISREG(old.st_mode)) {
      errno = S_ISDIR(old.st_mode) ? EISDIR : EINVAL;
      return -1;
    }
    exists = true;
  } else if (errno != ENOENT) {
    return -1;
  }

  char dir[PATH_MAX];
  const char* base = nullptr;
  split_path(target, dir, sizeof dir, &base);
  if (*base == '\0') {
    errno = EISDIR;
    return -1;
  }

  // The temporary file never has more permission than the result: 0600 for secrets and
  // for files whose own mode is restored below, 0666 less the umask for a new file.
  const mode_t create_mode = (owner_only || exists) ? 0600 : 0666;
  char temp[PATH_MAX];
  UniqueFd fd(create_temp(dir, base, create_mode, temp, sizeof temp));
  if (!fd.valid()) return -1;

  bool ok = write_all(fd.get(), data, len) == 0;
  if (ok && exists) {
    struct stat now {};
    ok = ::fstat(fd.get(), &now) == 0;
    // Owner first: chown clears set-user-ID bits that chmod then puts back.
    if (ok && (now.st_uid != old.st_uid || now.st_gid != old.st_gid)) {
      ok = ::fchown(fd.get(), old.st_uid, old.st_gid) == 0;
    }
    const mode_t want = owner_only ? 0600 : (old.st_mode & 07777);
    if (ok) ok = ::fchmod(fd.get(), want) == 0;
  }
  if (ok) ok = fsync_retry(fd.get()) == 0;
  if (ok) ok = fd.close() == 0;
  if (ok) ok = ::rename(temp, target) == 0;
  if (!ok) {
    const int saved = errno;
    fd.reset();
    ::unlink(temp);
    errno = saved;
    return -1;
  }
  return fsync_directory(dir);
}

}  // namespace prov::fileio

namespace prov {
namespace {

PrivateFileFacts checked(const struct stat& st, bool owner_only) noexcept {
  PrivateFileFacts facts;
  facts.regular = S_ISREG(st.st_mode);
  facts.size = facts.regular && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  facts.permissions = static_cast<unsigned>(st.st_mode & 07777);
  // A directory opens and reads as nothing at all: refused before it could pass for an
  // empty file.
  if (S_ISDIR(st.st_mode)) {
    facts.error = PrivateFileError::directory;
  } else if (owner_only && !facts.regular) {
    facts.error = PrivateFileError::not_regular;
  } else if (owner_only && facts.open_to_group_or_others()) {
    facts.error = PrivateFileError::open_to_others;
  }
  return facts;
}

PrivateFileFacts stat_failed() noexcept {
  PrivateFileFacts facts;
  facts.error = PrivateFileError::cannot_stat;
  facts.error_number = errno;
  return facts;
}

}  // namespace

ssize_t read_up_to(int fd, void* buf, std::size_t len) noexcept {
  char* p = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = ::read(fd, p + got, len - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

PrivateFileFacts check_private_file(int fd, bool owner_only) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return stat_failed();
  return checked(st, owner_only);
}

PrivateFileFacts check_private_path(const char* path, bool owner_only) noexcept {
  struct stat st {};
  if (path == nullptr) {
    errno = EINVAL;
    return stat_failed();
  }
  if (::stat(path, &st) != 0) return stat_failed();
  return checked(st, owner_only);
}

PrivateFile open_private_file(const char* path, bool owner_only) noexcept {
  PrivateFile file;
  if (path == nullptr) {
    file.facts.error = PrivateFileError::cannot_open;
    file.facts.error_number = EINVAL;
    return file;
  }
  // O_NONBLOCK only decides whether the open waits for a FIFO's writer, which is refused
  // right after; a regular file reads the same either way. A terminal opened here never
  // becomes the process's controlling terminal.
  const int flags = owner_only ? O_RDONLY | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK : O_RDONLY | O_NOCTTY;
  file.fd.reset(fileio::open_retry(path, flags));
  if (!file.fd.valid()) {
    file.facts.error = PrivateFileError::cannot_open;
    file.facts.error_number = errno;
    return file;
  }
  file.facts = check_private_file(file.fd.get(), owner_only);
  if (!file.facts.ok() && file.facts.error != PrivateFileError::cannot_stat) file.fd.reset();
  return file;
}

void WipeAndFreeBytes::operator()(char* p) const noexcept {
  if (p == nullptr) return;
  explicit_bzero(p, size);
  std::free(p);
}

PrivateText read_private_file(const char* path, std::size_t max, bool owner_only) noexcept {
  return read_private_file(open_private_file(path, owner_only), max);
}

PrivateText read_private_file(PrivateFile file, std::size_t max) noexcept {
  PrivateText out;
  out.facts = file.facts;
  if (!file.facts.ok()) return out;
  // One byte more than max, so that a longer file is told from one of exactly max bytes.
  const std::size_t room = max < SIZE_MAX - 1 ? max + 1 : SIZE_MAX - 1;
  out.bytes = std::unique_ptr<char, WipeAndFreeBytes>(static_cast<char*>(std::malloc(room + 1)),
                                                      WipeAndFreeBytes{room + 1});
  if (!out.bytes) {
    out.facts.error = PrivateFileError::cannot_read;
    out.facts.error_number = ENOMEM;
    return out;
  }
  const ssize_t got = read_up_to(file.fd.get(), out.bytes.get(), room);
  if (got < 0) {
    out.facts.error = PrivateFileError::cannot_read;
    out.facts.error_number = errno;
    out.bytes.reset();
    return out;
  }
  out.size = static_cast<std::size_t>(got);
  if (out.size > max) {
    out.facts.error = PrivateFileError::too_big;
    out.size = max;
  }
  out.bytes.get()[out.size] = '\0';
  return out;
}

}  // namespace prov
