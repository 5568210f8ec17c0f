// The system calls of the file readers and writers, wrapped once: EINTR is retried here,
// short writes are completed here, and every result is 0/-1 (or a count) with errno set.
// prov::fileio is private to provcore (its public contract is interfaces_file.h); the
// opener, checker and readers at the end are public: every file the core or a program
// reads whole (the interfaces file, a PEM file, a password, a token, rows to import) is
// opened, checked and read there.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/unique_fd.h"

namespace prov::fileio {

// open(2), retried on EINTR; O_CLOEXEC is always added. The descriptor, or -1.
int open_retry(const char* path, int flags, mode_t mode = 0) noexcept;

// Writes all len bytes (retrying EINTR and short writes). 0, or -1 on the first error.
int write_all(int fd, const void* data, std::size_t len) noexcept;

// fsync(2), retried on EINTR. 0 or -1.
int fsync_retry(int fd) noexcept;

// Follows path while it names a symbolic link (its last component only, at most 40 links)
// and writes the path of the file it finally names, which need not exist, into out (size
// bytes). 0, or -1 (ELOOP, ENAMETOOLONG, or the error of lstat/readlink).
int resolve_link_target(const char* path, char* out, std::size_t size) noexcept;

// Replaces path with the len bytes of data so that a crash or failure at any moment leaves
// either the old file or the new one, never a mix: the data goes to a temporary file
// created with O_EXCL in the same directory, is fsynced, renamed over the target, and the
// directory is fsynced. A symbolic link is written through to the file it names (the link
// stays). An existing file keeps its owner and permission bits; a new one gets 0666 less
// the umask. owner_only: the temporary file is created 0600, and the result is 0600 (an
// existing file keeps its owner). 0, or -1 with the old file untouched and the temporary
// file removed; a non-regular target (directory, device, FIFO) is refused.
// Exception: when only the final directory fsync fails, the new file is already in place;
// the result is still -1, since it is not known to be durable.
int replace_file(const char* path, const void* data, std::size_t len, bool owner_only) noexcept;

}  // namespace prov::fileio

namespace prov {

// Reads from fd until len bytes or end of file, retrying EINTR. The count read, or -1 on
// an error.
ssize_t read_up_to(int fd, void* buf, std::size_t len) noexcept;

// Why a private file could not be had. The checks run in this order.
enum class PrivateFileError {
  none,
  cannot_open,     // open(2) failed (error_number); with owner_only a symbolic link too (ELOOP)
  cannot_stat,     // fstat(2) failed (error_number)
  directory,       // a directory, whatever owner_only says
  not_regular,     // owner_only: a FIFO, device or socket
  open_to_others,  // owner_only: group or others hold some permission bit
  too_big,         // read_private_file: more than max bytes
  cannot_read,     // read(2) failed, or no buffer for max bytes (error_number)
};

// What the checks found out about an open file. The type and permission bits are set
// whenever fstat succeeded, also when a later check refused the file.
struct PrivateFileFacts {
  PrivateFileError error = PrivateFileError::none;
  int error_number = 0;      // errno of the failed call
  bool regular = false;      // a regular file
  std::uint64_t size = 0;    // a regular file's size at the check; 0 for anything else
  unsigned permissions = 0;  // st_mode & 07777
  bool ok() const noexcept { return error == PrivateFileError::none; }
  bool open_to_group_or_others() const noexcept { return (permissions & 077U) != 0; }
};

// fstat(2) on fd (left open, the caller's) and the checks of open_private_file.
PrivateFileFacts check_private_file(int fd, bool owner_only) noexcept;

// stat(2) on path (symbolic links followed) and the same checks, for a path that could
// not be opened: cannot_stat (error_number) when it cannot even be looked up.
PrivateFileFacts check_private_path(const char* path, bool owner_only) noexcept;

// A file opened by open_private_file: its descriptor and the checks' findings. The
// descriptor is empty after an error, except after cannot_stat (a file that opened but
// could not be examined is still the caller's to read or close).
struct PrivateFile {
  UniqueFd fd;
  PrivateFileFacts facts;
};

// Opens path for reading (O_CLOEXEC; symbolic links followed) and checks it: a directory
// is refused. owner_only, for a file that holds a secret its owner gave: a symbolic link
// in place of the file is refused (O_NOFOLLOW), the open does not wait for a FIFO's
// writer, anything but a regular file is refused, and so is one that group or others may
// read, write or run. Without owner_only a FIFO or device is read as it is (the open waits
// for a FIFO's writer). Prints nothing.
PrivateFile open_private_file(const char* path, bool owner_only) noexcept;

struct FreeBytes {
  void operator()(char* p) const noexcept { std::free(p); }
};

// Frees bytes that may have held a password or secret, wiped first (all size of them).
struct WipeAndFreeBytes {
  std::size_t size = 0;
  void operator()(char* p) const noexcept;
};

// A private file's bytes, read by read_private_file; wiped when freed, since the file may
// hold a password, a token or secrets.
struct PrivateText {
  PrivateFileFacts facts;
  std::unique_ptr<char, WipeAndFreeBytes> bytes;  // size bytes and a NUL after them
  std::size_t size = 0;
  std::string_view text() const noexcept {
    return bytes ? std::string_view(bytes.get(), size) : std::string_view();
  }
};

// open_private_file, then the file's bytes up to its end: at most max of them. A file
// holding more is too_big, with its first max bytes in the result (a caller that needs
// only the first line may still have it). Bytes are read to the end of the file or max,
// whichever comes first, also from a FIFO. Prints nothing.
PrivateText read_private_file(const char* path, std::size_t max, bool owner_only) noexcept;

// The same read of a file open_private_file opened (its findings are kept): nothing is
// read when they are not ok.
PrivateText read_private_file(PrivateFile file, std::size_t max) noexcept;

}  // namespace prov
