// macprov's board application sync: the MD5 of the package on the package server against
// the one on the board, and a copy of the server's update directory when they differ.
//
// The outside programs (sshpass, ssh, scp, md5sum) are started with an argument vector, no
// shell in between, as package_commands.h composes them. A refused command never runs:
// its reason goes to stderr, followed for the digests by their cannot-run message; the
// routine fails as if the command could not be started.
#pragma once

#include <cstddef>

#include "package_commands.h"
#include "platform/status_led.h"
#include "text/build_profile.h"

namespace prov {

inline constexpr const char kSshpassPath[] = "/opt/sshpass_arm64";  // board path
inline constexpr const char kRemotePackageFile[] = "/opt/qib_update/Nimbet3.QIB.dll";
inline constexpr const char kUpdateDir[] = "/opt/qib_update";
inline constexpr const char kFullPackageDir[] = "/opt/qib_update_full";
inline constexpr const char kLocalPackageFile[] = "/root/tessarin/Nimbet3.QIB.dll";  // board path
inline constexpr const char kBoardAppDir[] = "/root/tessarin";                       // board path

// Everything one sync works on: the server and the paths on both sides.
struct PackageSyncPaths {
  PackageServer server;
  const char* remote_file;  // on the server
  const char* update_dir;   // on the server
  const char* local_file;   // on the board
  const char* local_dir;    // on the board: the target of every copy
};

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
// into the board application directory, then sync. The copy lands in a staging folder
// there first, and each file is moved into place only once it is whole on disk, so a cut
// or a failed copy leaves every application file old or new (staged_tree.h). 0, or -1
// after "复制远程目录失败，返回码: %d\n" with the wait status, or the staging folder's or a
// move's own line (-1 silently for a null remote_dir).
// Takes no lock: macprov's recovery calls it holding the board files lock.
int copy_remote_directory(const BuildProfile& profile, const char* remote_dir) noexcept;
// check_and_update_package: after a MAC write. 0 when the package is current or was
// copied; -1 when the remote digest cannot be had or the copy fails. Holds the board
// files lock for its whole run.
int check_and_update_package(const BuildProfile& profile, StatusLed& led) noexcept;
// check_program_upgrade: at start-up on a provisioned board. Holds the board files lock.
void check_program_upgrade(const BuildProfile& profile, StatusLed& led) noexcept;

}  // namespace prov
