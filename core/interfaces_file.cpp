#include "interfaces_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "file_io.h"
#include "text_util.h"
#include "unique_fd.h"

namespace prov {
namespace {

constexpr char kKeyword[] = "hwaddress ether";
constexpr std::size_t kKeywordLen = sizeof kKeyword - 1;

struct FreeDeleter {
  void operator()(char* p) const noexcept { std::free(p); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

// The whole file as a NUL-terminated text (bytes after an embedded NUL are not seen by
// the searches that follow). nullptr when it cannot be opened, sized or read into memory.
HeapText read_whole_text(const char* path) noexcept {
  UniqueFd fd(fileio::open_retry(path, O_RDONLY));
  if (!fd.valid()) return nullptr;
  // A directory opens and seeks, reporting a size that has nothing to do with its bytes.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return nullptr;
  const off_t size = ::lseek(fd.get(), 0, SEEK_END);
  if (size < 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0) return nullptr;
  const auto bytes = static_cast<std::size_t>(size);
  HeapText text(static_cast<char*>(std::malloc(bytes + 1)));
  if (text == nullptr) return nullptr;
  const ssize_t got = fileio::read_up_to(fd.get(), text.get(), bytes);
  text.get()[got > 0 ? got : 0] = '\0';
  return text;
}

// Control bytes (line breaks above all) in a MAC would let whoever supplies it add lines to
// a file whose "up" lines ifupdown runs as root.
bool has_control_char(const char* text) noexcept {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if (*p < 0x20 || *p == 0x7F) return true;
  }
  return false;
}

}  // namespace

int get_hw_mac_from_interfaces(const char* path, char* out) noexcept {
  if (path == nullptr || out == nullptr) return -1;
  const HeapText text = read_whole_text(path);
  if (text == nullptr) return -1;
  const char* p = std::strstr(text.get(), kKeyword);
  if (p == nullptr) return -1;
  p += kKeywordLen;
  while (*p == ' ') ++p;  // spaces only: a tab ends the value before it starts

  std::size_t n = 0;
  while (n < kCurrentMacSize - 1 && p[n] != '\0' && p[n] != '\n' && p[n] != ' ' && p[n] != '\t' &&
         p[n] != '\r') {
    out[n] = p[n];
    ++n;
  }
  out[n] = '\0';
  return n > 0 ? 0 : -1;
}

int render_interfaces_text(const char* tmpl, const char* mac, char* out, std::size_t size) noexcept {
  if (out == nullptr || size == 0) return -1;
  out[0] = '\0';
  if (tmpl == nullptr || mac == nullptr) return -1;
  // Plain substitution, not printf: the template is data, and a '%' in the MAC text must
  // come out as it stands.
  const char* slot = std::strstr(tmpl, "%s");
  if (slot == nullptr) return -1;
  const std::size_t head = static_cast<std::size_t>(slot - tmpl);
  const std::size_t mac_len = std::strlen(mac);
  const std::size_t tail = std::strlen(slot + 2);
  const std::size_t total = head + mac_len + tail;
  if (total >= size) return -1;
  std::memcpy(out, tmpl, head);
  std::memcpy(out + head, mac, mac_len);
  std::memcpy(out + head + mac_len, slot + 2, tail);
  out[total] = '\0';
  return static_cast<int>(total);
}

int update_hwaddress_in_interfaces(const char* path, const char* mac, const char* tmpl) noexcept {
  if (path == nullptr || mac == nullptr || tmpl == nullptr) return -1;

  char current[kCurrentMacSize] = {};
  if (get_hw_mac_from_interfaces(path, current) == 0) {
    to_upper_str(current);
    if (std::strcmp(current, mac) == 0) {
      (void)std::printf("MAC 未变化，跳过写入: %s\n", mac);
      (void)std::fflush(stdout);
      return 0;
    }
  }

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
  ::sync();
  (void)std::printf("写入完整 interfaces 文件并更新MAC: %s\n", mac);
  (void)std::fflush(stdout);
  return 0;
}

bool get_hw_mac_by_line(const char* path, char* out) noexcept {
  if (out == nullptr) return false;
  std::memset(out, 0, kLineMacSize);
  if (path == nullptr) return false;
  UniqueFile file(std::fopen(path, "re"));
  if (file == nullptr) return false;

  char line[kLineBufSize];
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    // Everything below stays inside the piece just read: its length bounds every search.
    const std::size_t piece = std::strlen(line);
    const char* keyword = std::strstr(line, kKeyword);
    if (keyword == nullptr) continue;
    // The value is the first run of non-blank characters after the keyword, however many
    // blanks or tabs stand before it and whatever line end (LF or CRLF) follows it.
    std::size_t start = static_cast<std::size_t>(keyword - line) + kKeywordLen;
    while (start < piece && (line[start] == ' ' || line[start] == '\t')) ++start;
    if (std::memchr(line + start, '\n', piece - start) == nullptr) continue;  // no whole line
    std::size_t n = 0;
    while (line[start + n] != ' ' && line[start + n] != '\t' && line[start + n] != '\r' &&
           line[start + n] != '\n') {
      ++n;
    }
    if (n < 1 || n > kLineMacSize - 1) continue;
    std::memcpy(out, line + start, n);
    out[n] = '\0';
    to_upper_str(out);
    return true;
  }
  return false;
}

int write_file(const char* path, const void* data, std::size_t len, bool owner_only) noexcept {
  return fileio::replace_file(path, data, len, owner_only);
}

int copy_file(const char* from, const char* to) noexcept {
  if (from == nullptr || to == nullptr) return -1;
  UniqueFd fd(fileio::open_retry(from, O_RDONLY));
  if (!fd.valid()) return -1;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::size_t>(st.st_size) > kCopyMaxSize) {
    return -1;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  HeapText bytes(static_cast<char*>(std::malloc(size + 1)));
  if (bytes == nullptr) return -1;
  // One byte more than the size: a file that grew meanwhile is refused, never cut.
  const ssize_t got = fileio::read_up_to(fd.get(), bytes.get(), size + 1);
  if (got < 0 || static_cast<std::size_t>(got) != size) return -1;
  return fileio::replace_file(to, bytes.get(), size, false);
}

}  // namespace prov
