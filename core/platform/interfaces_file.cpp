/*
 * Reads the MAC out of an interfaces file and rewrites such files whole. Both readers load the
 * file into one heap buffer and leave the parsing to the text functions; they differ in which of
 * these they call. Every write ends in fileio::replace_file, so the new content is complete in
 * memory before the target is touched. update_hwaddress_in_interfaces joins the two halves: it
 * reads the current value, and renders and writes when that value differs.
 */
#include "platform/interfaces_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "text/text_util.h"

namespace prov {
namespace {

using HeapText = std::unique_ptr<char, FreeBytes>;

// The whole file's bytes, NUL-terminated after its last one. Invalid when the file cannot
// be opened, sized or read into memory.
struct HeapBytes {
  HeapText data;
  std::size_t size = 0;
  bool valid() const noexcept { return data != nullptr; }
  std::string_view view() const noexcept { return {data.get(), size}; }
};

HeapBytes read_whole_file(const char* path) noexcept {
  UniqueFd fd(fileio::open_retry(path, O_RDONLY));
  if (!fd.valid()) return {};
  // A directory opens and seeks, reporting a size that has nothing to do with its bytes.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
  // The size comes from seeking, so a FIFO, which cannot seek, is refused here. The second seek
  // matters: without it the read would start at the end and find nothing.
  const off_t size = ::lseek(fd.get(), 0, SEEK_END);
  if (size < 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0) return {};
  const auto bytes = static_cast<std::size_t>(size);
  // The extra byte holds the NUL and also keeps the request above zero, so an empty file yields a
  // valid, empty view rather than looking like a failed read.
  HeapBytes file{HeapText(static_cast<char*>(std::malloc(bytes + 1))), 0};
  if (!file.valid()) return {};
  const ssize_t got = fileio::read_up_to(fd.get(), file.data.get(), bytes);
  // The count actually read becomes the size, so a file that shrank after the seek leaves no unset
  // bytes in view.
  file.size = got > 0 ? static_cast<std::size_t>(got) : 0;
  file.data.get()[file.size] = '\0';
  return file;
}

}  // namespace

std::optional<CurrentMacText> get_hw_mac_from_interfaces(const char* path) noexcept {
  if (path == nullptr) return std::nullopt;
  const HeapBytes file = read_whole_file(path);
  if (!file.valid()) return std::nullopt;
  return hw_mac_after_first_keyword(file.view());
}

int write_interfaces_file(const char* path, const char* mac, const char* tmpl) noexcept {
  if (path == nullptr || mac == nullptr || tmpl == nullptr) return -1;
  // From the heap for each write, so that a shortage of memory is a failed write the
  // operator sees, not an abort.
  HeapText render(static_cast<char*>(std::malloc(kRenderSize)));
  if (render == nullptr) {
    (void)std::fputs("malloc failed\n", stderr);
    return -1;
  }
  const int n = render_interfaces_text(tmpl, mac, render.get(), kRenderSize);
  if (n <= 0) return -1;

  // The control character test comes first and short-circuits, so a refused mac never reaches
  // replace_file.
  if (has_control_char(mac) ||
      fileio::replace_file(path, render.get(), static_cast<std::size_t>(n), false) != 0) {
    (void)std::fprintf(stderr, "写入失败 %s\n", path);
    return -1;
  }
  return 0;
}

int update_hwaddress_in_interfaces(const char* path, const char* mac, const char* tmpl) noexcept {
  if (path == nullptr || mac == nullptr || tmpl == nullptr) return -1;

  const std::optional<CurrentMacText> current = get_hw_mac_from_interfaces(path);
  // Only the file's value is upper-cased. With "aa:bb:cc:dd:ee:ff" in the file, a mac of
  // "AA:BB:CC:DD:EE:FF" skips the write, while the same mac in lower case is written again. A
  // missing file or keyword gives no current value and also leads to a write.
  if (current && upper_cased(*current).view() == std::string_view(mac)) {
    (void)std::printf("MAC 未变化，跳过写入: %s\n", mac);
    (void)std::fflush(stdout);
    return 0;
  }

  if (write_interfaces_file(path, mac, tmpl) != 0) return -1;
  ::sync();
  (void)std::printf("写入完整 interfaces 文件并更新MAC: %s\n", mac);
  (void)std::fflush(stdout);
  return 0;
}

std::optional<LineMacText> get_hw_mac_by_line(const char* path) noexcept {
  if (path == nullptr) return std::nullopt;
  const HeapBytes file = read_whole_file(path);
  if (!file.valid()) return std::nullopt;
  return hw_mac_on_first_whole_line(file.view());
}

int write_file(const char* path, const void* data, std::size_t len, bool owner_only) noexcept {
  return fileio::replace_file(path, data, len, owner_only);
}

int copy_file(const char* from, const char* to) noexcept {
  if (from == nullptr || to == nullptr) return -1;
  UniqueFd fd(fileio::open_retry(from, O_RDONLY));
  if (!fd.valid()) return -1;
  struct stat st {};
  // The type and size are checked before malloc, which bounds the buffer to kCopyMaxSize + 1
  // bytes.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::size_t>(st.st_size) > kCopyMaxSize) {
    return -1;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  HeapText bytes(static_cast<char*>(std::malloc(size + 1)));
  if (bytes == nullptr) return -1;
  // One byte more than the size: a file that grew meanwhile is refused, never cut.
  const ssize_t got = fileio::read_up_to(fd.get(), bytes.get(), size + 1);
  // For a 100-byte file 101 bytes are asked for: 101 means it grew, 99 that it shrank, and both
  // fail before the target is touched. An empty source passes with 0 and empties the target.
  if (got < 0 || static_cast<std::size_t>(got) != size) return -1;
  return fileio::replace_file(to, bytes.get(), size, false);
}

}  // namespace prov
