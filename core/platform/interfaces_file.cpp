#include "platform/interfaces_file.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/file_io.h"
#include "text/text_util.h"

namespace prov {
namespace {

using HeapText = std::unique_ptr<char, FreeBytes>;

// The whole of a regular file, as large as it was when opened, NUL-terminated after its
// last byte; facts not ok when the file cannot be opened, is not a regular file, or cannot
// be read into memory. A FIFO or device is refused before any read: it has no size to
// read up to.
PrivateText read_whole_file(const char* path) noexcept {
  PrivateFile file = open_private_file(path, false);
  if (file.facts.ok() && !file.facts.regular) file.facts.error = PrivateFileError::not_regular;
  const auto size = static_cast<std::size_t>(file.facts.size);
  return read_private_file(std::move(file), size);
}

// The text read_whole_file read, a file that grew meanwhile cut at its size then; none
// when nothing was read.
std::optional<std::string_view> whole_text(const PrivateText& file) noexcept {
  if (!file.facts.ok() && file.facts.error != PrivateFileError::too_big) return std::nullopt;
  return file.text();
}

}  // namespace

std::optional<CurrentMacText> get_hw_mac_from_interfaces(const char* path) noexcept {
  if (path == nullptr) return std::nullopt;
  const PrivateText file = read_whole_file(path);
  const std::optional<std::string_view> text = whole_text(file);
  if (!text) return std::nullopt;
  return hw_mac_after_first_keyword(*text);
}

std::optional<CurrentMacText> get_upper_hw_mac_from_interfaces(const char* path) noexcept {
  const std::optional<CurrentMacText> found = get_hw_mac_from_interfaces(path);
  if (!found) return std::nullopt;
  return upper_cased(*found);
}

int write_interfaces_file(const char* path, const MacText& mac_text, const char* tmpl) noexcept {
  if (path == nullptr || tmpl == nullptr) return -1;
  const char* mac = mac_text.c_str();
  // From the heap for each write, so that a shortage of memory is a failed write the
  // operator sees, not an abort.
  HeapText render(static_cast<char*>(std::malloc(kRenderSize)));
  if (render == nullptr) {
    (void)std::fputs("malloc failed\n", stderr);
    return -1;
  }
  const int n = render_interfaces_text(tmpl, mac, render.get(), kRenderSize);
  if (n <= 0) return -1;

  if (has_control_char(mac) ||
      fileio::replace_file(path, render.get(), static_cast<std::size_t>(n), false) != 0) {
    (void)std::fprintf(stderr, "写入失败 %s\n", path);
    return -1;
  }
  return 0;
}

int update_hwaddress_in_interfaces(const char* path, const MacText& mac_text, const char* tmpl) noexcept {
  if (path == nullptr || tmpl == nullptr) return -1;
  const char* mac = mac_text.c_str();

  const std::optional<CurrentMacText> current = get_upper_hw_mac_from_interfaces(path);
  if (current && current->view() == std::string_view(mac)) {
    (void)std::printf("MAC 未变化，跳过写入: %s\n", mac);
    (void)std::fflush(stdout);
    return 0;
  }

  if (write_interfaces_file(path, mac_text, tmpl) != 0) return -1;
  ::sync();
  (void)std::printf("写入完整 interfaces 文件并更新MAC: %s\n", mac);
  (void)std::fflush(stdout);
  return 0;
}

std::optional<LineMacText> get_hw_mac_by_line(const char* path) noexcept {
  if (path == nullptr) return std::nullopt;
  const PrivateText file = read_whole_file(path);
  const std::optional<std::string_view> text = whole_text(file);
  if (!text) return std::nullopt;
  return hw_mac_on_first_whole_line(*text);
}

int write_file(const char* path, const void* data, std::size_t len, bool owner_only) noexcept {
  return fileio::replace_file(path, data, len, owner_only);
}

int copy_file(const char* from, const char* to) noexcept {
  if (from == nullptr || to == nullptr) return -1;
  PrivateFile file = open_private_file(from, false);
  if (!file.facts.ok() || !file.facts.regular || file.facts.size > kCopyMaxSize) return -1;
  const auto size = static_cast<std::size_t>(file.facts.size);
  // A file that grew (too_big) or shrank meanwhile is refused, never cut.
  const PrivateText bytes = read_private_file(std::move(file), size);
  if (!bytes.facts.ok() || bytes.size != size) return -1;
  return fileio::replace_file(to, bytes.bytes.get(), size, false);
}

}  // namespace prov
