// One sysfs GPIO line ("/sys/class/gpio/gpio<N>/..."): export, direction, read, write, with
// the paths and the error handling in this one place. Used by the status LED and by
// macprov's reset key. Every fixed path goes through BoardPath; no file is ever created
// (a board without the line has no sysfs files, and a regular file left behind would hide
// that), and every descriptor is close-on-exec (the programs run commands meanwhile).
#pragma once

#include "platform/unique_fd.h"

namespace prov {

class SysfsGpioLine {
 public:
  // line < 0: a build without the line; every operation then fails (export does nothing).
  explicit SysfsGpioLine(int line) noexcept : line_(line) {}

  int number() const noexcept { return line_; }

  // Writes the line number to the export file. The kernel refuses a line that is already
  // exported (the normal case from the second call on) and a board may lack the file:
  // both pass silently.
  void export_line() const noexcept;
  // Writes "in" or "out" to the direction file. The close result, or -1 when the file
  // cannot be opened.
  int set_direction(const char* direction) const noexcept;
  // The value file opened for writing, for a caller that writes many levels (a blink);
  // invalid when it cannot be opened.
  UniqueFd open_value() const noexcept;
  // Writes the level byte to an open value file, at offset 0: sysfs ignores the position,
  // and a simulated board's plain file then holds just the current level.
  static void write_level(int fd, char level) noexcept;
  // Writes one level. The close result, or -1 when the value file cannot be opened.
  int write_value(char level) const noexcept;
  // The level: 0 or 1; -1 when the value file cannot be opened or read, or holds a first
  // byte other than '0' or '1'.
  int read_value() const noexcept;

 private:
  UniqueFd open_leaf(const char* leaf, int flags) const noexcept;
  int line_;
};

}  // namespace prov
