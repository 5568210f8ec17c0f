// Running outside programs, with an argument vector (no shell: no value passes through
// shell quoting) or, where a command needs the shell's own syntax ("a && b"), through
// /bin/sh -c; either way with an environment of the child's own: extra variables (a password for sshpass,
// say) reach the child only, never the process's own environment, which other threads may be reading.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace prov {

// Runs command and waits for it. extra_env: null, or a null-terminated list of
// "NAME=value" entries added to (or replacing in) the child's copy of the environment.
// The wait status as system(3) returns it (exit code 1 gives 256), or -1 when the shell
// could not be started.
int shell_run(const char* command, const char* const* extra_env = nullptr) noexcept;

// Runs argv[0] (looked up on PATH when it holds no '/') with the arguments argv (null-
// terminated) and waits for it; extra_env as for shell_run. The wait status; a program
// that cannot be started gives exit status 127 (32512), as under a shell; -1 for an empty
// argv.
int command_run(const char* const* argv, const char* const* extra_env = nullptr) noexcept;

// A command started with its standard output on a pipe, like popen(command, "r"), or an
// argument vector started the same way without a shell.
class ShellReader {
 public:
  ShellReader() noexcept = default;
  ShellReader(const ShellReader&) = delete;
  ShellReader& operator=(const ShellReader&) = delete;
  ~ShellReader();

  // Starts the command; false when it could not be started.
  bool open(const char* command, const char* const* extra_env = nullptr) noexcept;
  // Starts argv as command_run does; discard_stderr sends its standard error to /dev/null.
  // A program that cannot be started reads as one that printed nothing and ended with 127.
  // false when no pipe could be made.
  bool open_argv(const char* const* argv, const char* const* extra_env = nullptr,
                 bool discard_stderr = false) noexcept;
  // Reads one line of at most size - 1 bytes (newline kept) into buf, NUL-terminated.
  // false at end of output or on error, buf then empty.
  bool read_line(char* buf, std::size_t size) noexcept;
  // Closes the pipe and waits for the command; its wait status, or -1.
  int close() noexcept;

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
  bool not_started_ = false;
  char pending_[512] = {};
  std::size_t pending_len_ = 0;
};

// Quotes text for the shell as one word ('...' with embedded quotes escaped) into out.
// false when it would not fit (out is then empty).
bool shell_quote(const char* text, char* out, std::size_t size) noexcept;

}  // namespace prov
