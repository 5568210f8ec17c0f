// The system calls of the file readers and writers, wrapped once: EINTR is retried here,
// short writes are completed here, and every result is 0/-1 (or a count) with errno set.
// Private to provcore; the public contract is interfaces_file.h.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace prov::fileio {

// open(2), retried on EINTR; O_CLOEXEC is always added. The descriptor, or -1.
int open_retry(const char* path, int flags, mode_t mode = 0) noexcept;

// Writes all len bytes (retrying EINTR and short writes). 0, or -1 on the first error.
int write_all(int fd, const void* data, std::size_t len) noexcept;

// Reads until len bytes or end of file. The count read, or -1 on an error.
ssize_t read_up_to(int fd, void* buf, std::size_t len) noexcept;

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
