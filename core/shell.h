// Running outside programs through the system shell (/bin/sh -c), with an environment of
// the child's own: extra variables (a password for sshpass, say) reach the child only,
// never the process's own environment, which other threads may be reading.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace prov {

// Runs command and waits for it. extra_env: null, or a null-terminated list of
// "NAME=value" entries added to (or replacing in) the child's copy of the environment.
// The wait status as system(3) returns it (exit code 1 gives 256), or -1 when the shell
// could not be started.
int shell_run(const char* command, const char* const* extra_env = nullptr) noexcept;

// A command started with its standard output on a pipe, like popen(command, "r").
class ShellReader {
 public:
  ShellReader() noexcept = default;
  ShellReader(const ShellReader&) = delete;
  ShellReader& operator=(const ShellReader&) = delete;
  ~ShellReader();

  // Starts the command; false when it could not be started.
  bool open(const char* command, const char* const* extra_env = nullptr) noexcept;
  // Reads one line of at most size - 1 bytes (newline kept) into buf, NUL-terminated.
  // false at end of output or on error, buf then empty.
  bool read_line(char* buf, std::size_t size) noexcept;
  // Closes the pipe and waits for the command; its wait status, or -1.
  int close() noexcept;

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
  char pending_[512] = {};
  std::size_t pending_len_ = 0;
};

// Quotes text for the shell as one word ('...' with embedded quotes escaped) into out.
// false when it would not fit (out is then empty).
bool shell_quote(const char* text, char* out, std::size_t size) noexcept;

}  // namespace prov
