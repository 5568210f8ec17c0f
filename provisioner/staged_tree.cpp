#include "staged_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/unique_fd.h"

namespace prov {
namespace {

// Deeper than any application folder; bounds the descriptors one install holds open.
constexpr int kMaxDepth = 32;

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

int open_dir_at(int at, const char* name) noexcept {
  int fd = -1;
  do {
    fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// One line on stderr for a failed step on dir/name, with errno's text.
int report(const char* what, const char* dir, const char* name) noexcept {
  const int e = errno;
  (void)std::fprintf(stderr, "安装复制的文件失败（%s）: %s/%s: %s\n", what, dir, name, std::strerror(e));
  return -1;
}

int move_tree(int src, int dst, const char* dst_path, int depth) noexcept;

// Moves one staged entry into dst and removes it from src.
int move_entry(int src, int dst, const char* dst_path, const char* name, int depth) noexcept {
  struct stat st {};
  if (::fstatat(src, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return report("stat", dst_path, name);
  if (S_ISREG(st.st_mode)) {
    // The data reaches the disk before the new name does: a cut after the rename finds
    // the whole new file, a cut before it the whole old one.
    UniqueFd file;
    do {
      file.reset(::openat(src, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    } while (!file.valid() && errno == EINTR);
    if (!file.valid()) return report("open", dst_path, name);
    if (::fsync(file.get()) != 0) return report("fsync", dst_path, name);
    if (::renameat(src, name, dst, name) != 0) return report("rename", dst_path, name);
    return 0;
  }
  if (!S_ISDIR(st.st_mode)) {
    errno = EINVAL;
    return report("not a file or folder", dst_path, name);
  }
  if (depth >= kMaxDepth) {
    errno = ELOOP;
    return report("too deep", dst_path, name);
  }
  if (::mkdirat(dst, name, st.st_mode & 07777) != 0 && errno != EEXIST)
    return report("mkdir", dst_path, name);
  const UniqueFd sub_src(open_dir_at(src, name));
  if (!sub_src.valid()) return report("open", dst_path, name);
  const UniqueFd sub_dst(open_dir_at(dst, name));
  if (!sub_dst.valid()) return report("open", dst_path, name);
  char sub_path[kStagingPathSize];
  const int n = std::snprintf(sub_path, sizeof sub_path, "%s/%s", dst_path, name);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof sub_path) {
    errno = ENAMETOOLONG;
    return report("path", dst_path, name);
  }
  if (move_tree(sub_src.get(), sub_dst.get(), sub_path, depth + 1) != 0) return -1;
  if (::unlinkat(src, name, AT_REMOVEDIR) != 0) return report("rmdir", dst_path, name);
  return 0;
}

// Moves every entry of src into dst, then makes dst's new names durable. The folder is
// read again after each pass, since entries moved out while it is read may make readdir
// skip others; a pass that finds nothing left ends it.
int move_tree(int src, int dst, const char* dst_path, int depth) noexcept {
  for (;;) {
    const int list_fd = open_dir_at(src, ".");
    if (list_fd < 0) return report("open", dst_path, ".");
    const UniqueDir dir(::fdopendir(list_fd));
    if (!dir) {
      ::close(list_fd);
      return report("open", dst_path, ".");
    }
    bool moved = false;
    errno = 0;
    while (const dirent* e = ::readdir(dir.get())) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      if (move_entry(src, dst, dst_path, e->d_name, depth) != 0) return -1;
      moved = true;
      errno = 0;
    }
    if (errno != 0) return report("readdir", dst_path, ".");
    if (!moved) break;
  }
  if (::fsync(dst) != 0) return report("fsync", dst_path, ".");
  return 0;
}

int remove_one(const char* path, const struct stat* /*st*/, int /*flag*/, FTW* /*ftw*/) noexcept {
  (void)std::remove(path);
  return 0;
}

}  // namespace

int staging_dir_path(const char* target_dir, char* out) noexcept {
  out[0] = '\0';
  if (target_dir == nullptr) return -1;
  const int n = std::snprintf(out, kStagingPathSize, "%s/%s", target_dir, kStagingDirName);
  if (n < 0 || static_cast<std::size_t>(n) >= kStagingPathSize) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

int prepare_staging_dir(const char* staging) noexcept {
  remove_staging_dir(staging);
  if (::mkdir(staging, 0700) != 0) {
    (void)std::fprintf(stderr, "复制远程目录失败，无法创建暂存目录 %s: %s\n", staging, std::strerror(errno));
    return -1;
  }
  return 0;
}

int install_staged_tree(const char* staging, const char* target_dir) noexcept {
  const UniqueFd src(open_dir_at(AT_FDCWD, staging));
  if (!src.valid()) return report("open", staging, ".");
  const UniqueFd dst(open_dir_at(AT_FDCWD, target_dir));
  if (!dst.valid()) return report("open", target_dir, ".");
  return move_tree(src.get(), dst.get(), target_dir, 0);
}

void remove_staging_dir(const char* staging) noexcept {
  if (staging == nullptr || staging[0] == '\0') return;
  struct stat st {};
  if (::lstat(staging, &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    (void)::unlink(staging);
    return;
  }
  (void)::nftw(staging, remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace prov
