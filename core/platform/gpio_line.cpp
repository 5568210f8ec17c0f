#include "platform/gpio_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/board_paths.h"
#include "platform/file_io.h"

namespace prov {
namespace {

constexpr const char kExportPath[] = "/sys/class/gpio/export";
constexpr std::size_t kLinePathSize = 64;

UniqueFd open_existing(const char* fixed, int flags) noexcept {
  const BoardPath path(fixed);
  return UniqueFd(fileio::open_retry(path.c_str(), flags));
}

void write_at_start(int fd, const char* bytes, std::size_t len) noexcept {
  while (::pwrite(fd, bytes, len, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

UniqueFd SysfsGpioLine::open_leaf(const char* leaf, int flags) const noexcept {
  if (line_ < 0) return UniqueFd();
  char path[kLinePathSize];
  const int n = std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/%s", line_, leaf);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) return UniqueFd();
  return open_existing(path, flags);
}

void SysfsGpioLine::export_line() const noexcept {
  if (line_ < 0) return;
  const UniqueFd exp = open_existing(kExportPath, O_WRONLY);
  if (!exp.valid()) return;
  char text[16];
  const int n = std::snprintf(text, sizeof text, "%d", line_);
  if (n > 0) write_at_start(exp.get(), text, static_cast<std::size_t>(n));
}

int SysfsGpioLine::set_direction(const char* direction) const noexcept {
  UniqueFd dir = open_leaf("direction", O_WRONLY);
  if (!dir.valid()) return -1;
  write_at_start(dir.get(), direction, std::strlen(direction));
  return dir.close();
}

UniqueFd SysfsGpioLine::open_value() const noexcept {
  return open_leaf("value", O_WRONLY);
}

void SysfsGpioLine::write_level(int fd, char level) noexcept {
  write_at_start(fd, &level, 1);
}

int SysfsGpioLine::write_value(char level) const noexcept {
  UniqueFd fd = open_value();
  if (!fd.valid()) return -1;
  write_level(fd.get(), level);
  return fd.close();
}

int SysfsGpioLine::read_value() const noexcept {
  const UniqueFd fd = open_leaf("value", O_RDONLY);
  if (!fd.valid()) return -1;
  char byte = 0;
  if (read_up_to(fd.get(), &byte, 1) != 1) return -1;
  if (byte == '0') return 0;
  if (byte == '1') return 1;
  return -1;
}

}  // namespace prov
