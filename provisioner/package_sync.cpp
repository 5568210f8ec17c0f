#include "package_sync.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "board_lock.h"
#include "platform/board_paths.h"
#include "platform/shell.h"
#include "platform/sleep.h"
#include "platform/status_led.h"
#include "staged_tree.h"
#include "text/build_profile.h"

namespace prov {
namespace {

// The password as the child's own environment entry, wiped when the command is done.
class PasswordEnv {
 public:
  explicit PasswordEnv(const PackageServer& server) noexcept {
    if (compose_password_env(server, entry_, sizeof entry_)) {
      list_[0] = entry_;
      env_ = list_;
    }
  }
  ~PasswordEnv() { explicit_bzero(entry_, sizeof entry_); }
  PasswordEnv(const PasswordEnv&) = delete;
  PasswordEnv& operator=(const PasswordEnv&) = delete;
  const char* const* get() const noexcept { return env_; }

 private:
  char entry_[kPasswordEnvSize] = {};
  const char* list_[2] = {nullptr, nullptr};
  const char* const* env_ = nullptr;
};

enum class DigestRead { ok, cannot_run, cannot_read, bad_format };

// Runs the command and takes its first output line (at most 63 characters) into out;
// first_word keeps only what stands before its first blank (what "cut -d' ' -f1" gives).
DigestRead read_digest(const CommandLine& command, const char* const* env, bool discard_stderr,
                       bool first_word, char* out) noexcept {
  ShellReader reader;
  if (!reader.open_argv(command.argv(), env, discard_stderr)) return DigestRead::cannot_run;
  if (!reader.read_line(out, kMd5BufSize)) {
    reader.close();
    return DigestRead::cannot_read;
  }
  reader.close();
  if (first_word) {
    char* blank = std::strchr(out, ' ');
    if (blank != nullptr) {
      blank[0] = '\n';
      blank[1] = '\0';
    }
  }
  return accept_md5_text(out) ? DigestRead::ok : DigestRead::bad_format;
}

void sync_file_systems() noexcept {
  std::fflush(stdout);
  ::sync();
}

// The profile's server and the fixed board paths, resolved once per routine.
class ProfilePaths {
 public:
  explicit ProfilePaths(const BuildProfile& profile) noexcept
      : profile_(profile),
        sshpass_(kSshpassPath),
        known_hosts_(nonnull(profile.package_known_hosts)),
        local_file_(kLocalPackageFile),
        local_dir_(kBoardAppDir) {}

  PackageSyncPaths get() const noexcept {
    const BuildProfile& p = profile_;
    return PackageSyncPaths{
        .server = {.host = nonnull(p.package_server),
                   .password = nonnull(p.package_password),
                   .known_hosts = known_hosts_.c_str(),
                   .sshpass = sshpass_.c_str()},
        .remote_file = kRemotePackageFile,
        .update_dir = kUpdateDir,
        .local_file = local_file_.c_str(),
        .local_dir = local_dir_.c_str(),
    };
  }

 private:
  static const char* nonnull(const char* s) noexcept { return s != nullptr ? s : ""; }
  const BuildProfile& profile_;
  BoardPath sshpass_;
  BoardPath known_hosts_;
  BoardPath local_file_;
  BoardPath local_dir_;
};

}  // namespace

namespace {

// The failure lines of one digest: the remote one's or the local one's.
struct DigestTexts {
  const char* cannot_run;
  const char* cannot_read;  // followed by the file when cannot_read_names_file
  bool cannot_read_names_file;
  const char* bad_format;  // followed by what was read
};

constexpr DigestTexts kRemoteDigestTexts = {"无法执行SSH命令获取远程文件MD5\n", "无法读取远程文件MD5值\n",
                                            false, "远程文件MD5格式无效: "};
constexpr DigestTexts kLocalDigestTexts = {"无法执行md5sum命令计算文件MD5\n", "无法读取文件MD5值: ", true,
                                           "本地文件MD5格式无效: "};

// Runs a composed digest command (e: its composition's result) and reports its failure.
int take_digest(CommandError e, const CommandLine& command, const char* const* env, bool local,
                const char* file, char* out) noexcept {
  const DigestTexts& t = local ? kLocalDigestTexts : kRemoteDigestTexts;
  if (e != CommandError::none) {
    std::fputs(command_error_message(e), stderr);
    std::fputs(t.cannot_run, stderr);
    return -1;
  }
  // The local digest is md5sum's first word, its errors left out as they always were.
  switch (read_digest(command, env, local, local, out)) {
    case DigestRead::ok:
      return 0;
    case DigestRead::cannot_run:
      std::fputs(t.cannot_run, stderr);
      break;
    case DigestRead::cannot_read:
      if (t.cannot_read_names_file) {
        std::fprintf(stderr, "%s%s\n", t.cannot_read, file);
      } else {
        std::fputs(t.cannot_read, stderr);
      }
      break;
    case DigestRead::bad_format:
      std::fprintf(stderr, "%s%s\n", t.bad_format, out);
      break;
  }
  return -1;
}

}  // namespace

int get_remote_file_md5_from(const PackageServer& server, const char* remote_file, char* out) noexcept {
  if (out == nullptr) return -1;
  CommandLine command;
  const CommandError e = compose_remote_md5_command(server, remote_file, &command);
  const PasswordEnv env(server);
  if (e == CommandError::none) std::fflush(stdout);
  return take_digest(e, command, env.get(), false, remote_file, out);
}

int calculate_file_md5_of(const char* local_file, char* out) noexcept {
  if (out == nullptr) return -1;
  CommandLine command;
  const CommandError e = compose_local_md5_command(local_file, &command);
  return take_digest(e, command, nullptr, true, local_file, out);
}

int copy_remote_directory_to(const PackageServer& server, const char* remote_dir,
                             const char* local_dir) noexcept {
  if (remote_dir == nullptr) return -1;
  // scp truncates and rewrites a file in place, so it copies into a staging folder inside
  // the application directory, from where each file, whole and on disk, is renamed over
  // the old one.
  char staging[kStagingPathSize];
  CommandLine command;
  const bool have_dir = local_dir != nullptr && local_dir[0] != '\0';
  const CommandError e = !have_dir ? CommandError::unsafe_value
                         : staging_dir_path(local_dir, staging) != 0
                             ? CommandError::too_long
                             : compose_copy_command(server, remote_dir, staging, &command);
  if (e != CommandError::none) {
    std::fputs(command_error_message(e), stderr);
    return -1;
  }
  std::printf("正在复制远程目录: %s:%s -> %s\n", server.host, remote_dir, local_dir);
  std::fflush(stdout);
  if (prepare_staging_dir(staging) != 0) return -1;
  const PasswordEnv env(server);
  const int status = command_run(command.argv(), env.get());
  if (status != 0) {
    std::fprintf(stderr, "复制远程目录失败，返回码: %d\n", status);
    remove_staging_dir(staging);
    return -1;
  }
  const int installed = install_staged_tree(staging, local_dir);
  remove_staging_dir(staging);
  if (installed != 0) return -1;
  std::printf("远程目录复制完成\n");
  std::printf("正在同步文件系统...\n");
  sync_file_systems();
  std::printf("文件系统同步完成\n");
  // The recovery's caller goes on to wait for the key to be let go, on a thread of its own:
  // nothing else would flush this line before the main thread's next wait ends.
  std::fflush(stdout);
  return 0;
}

namespace {

// The texts of one compare-and-copy: the package check's or the upgrade check's.
struct CompareCopyTexts {
  const char* start;          // stdout
  const char* remote_failed;  // stderr
  const char* remote_md5;     // stdout, before the digest
  const char* local_missing;  // stderr
  const char* local_md5;      // stdout, before the digest
  const char* same;           // stdout
  const char* differ;         // stdout
  const char* verified;       // stdout
  const char* mismatch;       // stderr
  bool pause_before_copy;
};

constexpr CompareCopyTexts kPackageCheckTexts = {
    .start = "开始检查Nimbet3.QIB.dll文件...\n",
    .remote_failed = "获取远程文件MD5失败\n",
    .remote_md5 = "远程文件MD5: ",
    .local_missing = "本地文件不存在或无法读取，将进行强制更新\n",
    .local_md5 = "本地文件MD5: ",
    .same = "文件MD5相同，无需更新\n",
    .differ = "文件MD5不同，开始强制覆盖更新...\n",
    .verified = "文件更新成功，MD5验证通过\n",
    .mismatch = "警告：更新后文件MD5不匹配\n",
    .pause_before_copy = true,
};

constexpr CompareCopyTexts kUpgradeCheckTexts = {
    .start = "检查程序是否需要升级...\n",
    .remote_failed = "获取远程程序文件MD5失败，跳过升级检查\n",
    .remote_md5 = "远程程序MD5: ",
    .local_missing = "本地程序文件不存在或无法读取，将进行程序更新\n",
    .local_md5 = "本地程序MD5: ",
    .same = "程序无需升级\n",
    .differ = "发现程序更新，开始复制远程目录...\n",
    .verified = "程序升级成功，MD5验证通过\n",
    .mismatch = "警告：升级后程序MD5不匹配\n",
    .pause_before_copy = false,
};

enum class CompareCopy { remote_unknown, same, copy_failed, copied };

// Compares the remote package file's digest with the local one and, when they differ,
// copies the update directory with the fast blink running (left running for the caller),
// then checks the copy's digest (a mismatch is only warned about).
CompareCopy compare_and_copy(const PackageSyncPaths& paths, StatusLed& led,
                             const CompareCopyTexts& t) noexcept {
  char remote[kMd5BufSize] = {};
  char local[kMd5BufSize] = {};
  char after[kMd5BufSize] = {};
  std::printf("%s", t.start);
  if (get_remote_file_md5_from(paths.server, paths.remote_file, remote) != 0) {
    std::fputs(t.remote_failed, stderr);
    return CompareCopy::remote_unknown;
  }
  std::printf("%s%s\n", t.remote_md5, remote);
  if (calculate_file_md5_of(paths.local_file, local) != 0) {
    std::fputs(t.local_missing, stderr);
    std::memset(local, 0, sizeof local);
  } else {
    std::printf("%s%s\n", t.local_md5, local);
  }
  if (std::strcmp(remote, local) == 0) {
    std::printf("%s", t.same);
    return CompareCopy::same;
  }
  std::printf("%s", t.differ);
  led.blink_fast();
  if (t.pause_before_copy) pause_seconds(2);
  if (copy_remote_directory_to(paths.server, paths.update_dir, paths.local_dir) != 0) {
    return CompareCopy::copy_failed;
  }
  if (calculate_file_md5_of(paths.local_file, after) == 0) {
    if (std::strcmp(after, remote) == 0) {
      std::printf("%s", t.verified);
    } else {
      std::fputs(t.mismatch, stderr);
    }
  }
  return CompareCopy::copied;
}

}  // namespace

int check_and_update_package(const PackageSyncPaths& paths, StatusLed& led) noexcept {
  switch (compare_and_copy(paths, led, kPackageCheckTexts)) {
    case CompareCopy::remote_unknown:
      return -1;
    case CompareCopy::same:
      return 0;
    case CompareCopy::copy_failed:
      // The blink goes on: the caller's next steady LED write ends it.
      std::fputs("更新失败\n", stderr);
      return -1;
    case CompareCopy::copied:
      break;
  }
  led.steady_on();
  pause_seconds(2);
  return 0;
}

void check_program_upgrade(const PackageSyncPaths& paths, StatusLed& led) noexcept {
  switch (compare_and_copy(paths, led, kUpgradeCheckTexts)) {
    case CompareCopy::remote_unknown:
    case CompareCopy::same:
      return;
    case CompareCopy::copy_failed:
      std::fputs("程序升级失败\n", stderr);
      led.stop_blink();
      std::fputs("程序升级检查失败\n", stderr);
      return;
    case CompareCopy::copied:
      break;
  }
  led.steady_on();
  sync_file_systems();
  pause_seconds(2);
  std::printf("程序升级完成\n");
}

int get_remote_file_md5(const BuildProfile& profile, char* out) noexcept {
  const ProfilePaths paths(profile);
  const PackageSyncPaths p = paths.get();
  return get_remote_file_md5_from(p.server, p.remote_file, out);
}

int calculate_file_md5(const BuildProfile& profile, char* out) noexcept {
  const ProfilePaths paths(profile);
  return calculate_file_md5_of(paths.get().local_file, out);
}

int copy_remote_directory(const BuildProfile& profile, const char* remote_dir) noexcept {
  const ProfilePaths paths(profile);
  const PackageSyncPaths p = paths.get();
  return copy_remote_directory_to(p.server, remote_dir, p.local_dir);
}

int check_and_update_package(const BuildProfile& profile, StatusLed& led) noexcept {
  const ProfilePaths paths(profile);
  const std::lock_guard<std::mutex> hold(board_files_lock());
  return check_and_update_package(paths.get(), led);
}

void check_program_upgrade(const BuildProfile& profile, StatusLed& led) noexcept {
  const ProfilePaths paths(profile);
  const std::lock_guard<std::mutex> hold(board_files_lock());
  check_program_upgrade(paths.get(), led);
}

}  // namespace prov
