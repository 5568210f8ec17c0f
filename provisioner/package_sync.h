// macprov's board application sync: the MD5 of the package on the package server against
// the one on the board, and a copy of the server's update directory when they differ.
//
// The outside programs (sshpass, ssh, scp, md5sum) are started with an argument vector, no
// shell in between. Safe forms:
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
// A refused command never runs: its reason goes to stderr, followed for the digests by
// their cannot-run message; the routine fails as if the command could not be started.
#pragma once

#include <cstddef>

#include "platform/status_led.h"
#include "text/build_profile.h"

namespace prov {

inline constexpr std::size_t kCommandSize = 512;
inline constexpr std::size_t kMd5BufSize = 64;  // callers' digest buffers, zeroed by them
inline constexpr std::size_t kMd5TextLength = 32;
inline constexpr std::size_t kPasswordEnvSize = 320;  // "SSHPASS=" and at most 255 bytes

inline constexpr const char kSshpassPath[] = "/opt/sshpass_arm64";  // board path
inline constexpr const char kRemotePackageFile[] = "/opt/qib_update/Nimbet3.QIB.dll";
inline constexpr const char kUpdateDir[] = "/opt/qib_update";
inline constexpr const char kFullPackageDir[] = "/opt/qib_update_full";
inline constexpr const char kLocalPackageFile[] = "/root/tessarin/Nimbet3.QIB.dll";  // board path
inline constexpr const char kBoardAppDir[] = "/root/tessarin";                       // board path

// How the package server is reached. Local paths are as they are on this board (already
// resolved through BoardPath).
struct PackageServer {
  const char* host;
  const char* password;     // empty: key-based login without sshpass
  const char* known_hosts;  // the only file of accepted host keys; empty: refused
  const char* sshpass;      // the sshpass program
};

// Everything one sync works on: the server and the paths on both sides.
struct PackageSyncPaths {
  PackageServer server;
  const char* remote_file;  // on the server
  const char* update_dir;   // on the server
  const char* local_file;   // on the board
  const char* local_dir;    // on the board: the target of every copy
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

// The routines on explicit settings. Results and messages as the profile-bound ones below.
int get_remote_file_md5_from(const PackageServer& server, const char* remote_file, char* out) noexcept;
int calculate_file_md5_of(const char* local_file, char* out) noexcept;
int copy_remote_directory_to(const PackageServer& server, const char* remote_dir,
                             const char* local_dir) noexcept;
int check_and_update_package(const PackageSyncPaths& paths, StatusLed& led) noexcept;
void check_program_upgrade(const PackageSyncPaths& paths, StatusLed& led) noexcept;

// The routines on the package server of profile (macprov's, handed over by its main) and
// the board's fixed paths.
//
// get_remote_file_md5: the remote package file's digest into out (kMd5BufSize bytes,
// zeroed by the caller). 0, or -1 after "无法执行SSH命令获取远程文件MD5\n",
// "无法读取远程文件MD5值\n" or "远程文件MD5格式无效: %s\n" (-1 silently for a null out).
int get_remote_file_md5(const BuildProfile& profile, char* out) noexcept;
// calculate_file_md5: the local package file's digest, likewise ("无法执行md5sum命令计算文件MD5\n",
// "无法读取文件MD5值: %s\n", "本地文件MD5格式无效: %s\n").
int calculate_file_md5(const BuildProfile& profile, char* out) noexcept;
// copy_remote_directory: every non-hidden entry of remote_dir on the server, recursively,
// into the board application directory, then sync. 0, or -1 after
// "复制远程目录失败，返回码: %d\n" with the wait status (-1 silently for a null remote_dir).
// Takes no lock: macprov's recovery calls it holding the board files lock.
int copy_remote_directory(const BuildProfile& profile, const char* remote_dir) noexcept;
// check_and_update_package: after a MAC write. 0 when the package is current or was
// copied; -1 when the remote digest cannot be had or the copy fails. Holds the board
// files lock for its whole run.
int check_and_update_package(const BuildProfile& profile, StatusLed& led) noexcept;
// check_program_upgrade: at start-up on a provisioned board. Holds the board files lock.
void check_program_upgrade(const BuildProfile& profile, StatusLed& led) noexcept;

}  // namespace prov
