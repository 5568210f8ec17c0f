// The command lines of macprov's package sync, composed without running anything: the
// argument vectors of sshpass, ssh, scp and md5sum, the password's environment entry and
// the digest acceptance rule. Safe forms:
// - the password reaches sshpass only through the child's own environment (SSHPASS with
//   "-e"), never on a command line and never in this process's environment;
// - ssh and scp accept only the host key that the known-hosts file holds
//   (StrictHostKeyChecking=yes, that file alone, no global one);
// - values that ssh or scp would interpret themselves (host, known-hosts path, remote
//   paths) must be plain: letters, digits and . _ / + - (':' too in a host); anything else
//   is refused (the remote command is run by the server's shell);
// - a command that would not fit kCommandSize is refused, never cut;
// - an empty known-hosts setting is refused (nothing runs); an empty password means a
//   key-based login with BatchMode=yes and no sshpass, so nothing ever prompts.
#pragma once

#include <cstddef>

namespace prov {

inline constexpr std::size_t kCommandSize = 512;
inline constexpr std::size_t kMd5BufSize = 64;  // callers' digest buffers, zeroed by them
inline constexpr std::size_t kMd5TextLength = 32;
inline constexpr std::size_t kPasswordEnvSize = 320;  // "SSHPASS=" and at most 255 bytes

// How the package server is reached. Local paths are as they are on this board (already
// resolved through BoardPath).
struct PackageServer {
  const char* host;
  const char* password;     // empty: key-based login without sshpass
  const char* known_hosts;  // the only file of accepted host keys; empty: refused
  const char* sshpass;      // the sshpass program
};

enum class CommandError {
  none,
  no_known_hosts,  // package_known_hosts is empty
  unsafe_value,    // a host or path that ssh or scp would interpret
  too_long,        // would not fit the buffer
};

// The operator message for a refused command (ends in "\n"); empty for none.
const char* command_error_message(CommandError e) noexcept;

inline constexpr std::size_t kCommandWords = 32;

// One command as its argument vector in a fixed buffer, started without a shell. The words
// with a blank after each (a NUL after the last) must fit kCommandSize, the length of the
// command line they make: a command that would not fit is refused, never cut. Not
// copyable (argv points into the buffer).
class CommandLine {
 public:
  CommandLine() noexcept = default;
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // Appends one word; one that does not fit empties the command and marks it too long.
  void add(const char* word) noexcept;
  void fail() noexcept;
  void reset() noexcept;  // back to no words
  CommandError finish() noexcept;
  // The null-terminated argument vector; empty after an error.
  const char* const* argv() const noexcept { return argv_; }
  std::size_t words() const noexcept { return count_; }
  // The words joined by blanks, cut to size - 1 bytes (for messages and tests).
  void copy_text(char* out, std::size_t size) const noexcept;

 private:
  char buf_[kCommandSize] = {};
  std::size_t len_ = 0;
  const char* argv_[kCommandWords + 1] = {};
  std::size_t count_ = 0;
  bool overflow_ = false;
};

// Pure composition into out. On an error out is empty.
CommandError compose_remote_md5_command(const PackageServer& server, const char* remote_file,
                                        CommandLine* out) noexcept;
CommandError compose_local_md5_command(const char* local_file, CommandLine* out) noexcept;
CommandError compose_copy_command(const PackageServer& server, const char* remote_dir, const char* local_dir,
                                  CommandLine* out) noexcept;
// "SSHPASS=" and the password into out; empty text (and false) without a password or
// when it would not fit.
bool compose_password_env(const PackageServer& server, char* out, std::size_t size) noexcept;

// The digest acceptance rule: one trailing newline removed, then exactly 32 characters
// (not examined further). Modifies text.
bool accept_md5_text(char* text) noexcept;

}  // namespace prov
