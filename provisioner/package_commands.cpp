#include "package_commands.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace prov {
namespace {

bool is_plain_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// ssh expands '%' and '~' in UserKnownHostsFile and splits its value at blanks and
// quotes; scp globs remote paths (and in its legacy mode hands them to the remote shell).
// Quoting for the local shell cannot protect against either, so such values are refused.
bool is_plain_path(const char* path) noexcept {
  if (path == nullptr || path[0] != '/') return false;
  for (const char* p = path; *p != '\0'; ++p) {
    if (!is_plain_char(*p) && *p != '/' && *p != '+') return false;
  }
  return true;
}

bool is_plain_host(const char* host) noexcept {
  if (host == nullptr || host[0] == '\0' || host[0] == '-') return false;
  for (const char* p = host; *p != '\0'; ++p) {
    if (!is_plain_char(*p) && *p != ':') return false;
  }
  return true;
}

bool has_password(const PackageServer& server) noexcept {
  return server.password != nullptr && server.password[0] != '\0';
}

CommandError check_server(const PackageServer& server) noexcept {
  if (server.known_hosts == nullptr || server.known_hosts[0] == '\0') return CommandError::no_known_hosts;
  if (!is_plain_host(server.host) || !is_plain_path(server.known_hosts)) return CommandError::unsafe_value;
  if (has_password(server) && (server.sshpass == nullptr || server.sshpass[0] == '\0')) {
    return CommandError::unsafe_value;
  }
  return CommandError::none;
}

// "<sshpass> -e <tool>" with a password, "<tool> -o BatchMode=yes" without one (a key-based
// login that fails instead of prompting), then the strict host-key options and the
// time-outs: a server that takes the connection and then stops answering (hung, or its
// network gone) fails the command within about 15 s instead of holding the board files
// lock for ever.
void add_ssh_tool(CommandLine& b, const PackageServer& server, const char* tool, bool recursive) noexcept {
  if (has_password(server)) {
    b.add(server.sshpass);
    b.add("-e");
    b.add(tool);
  } else {
    b.add(tool);
  }
  if (recursive) b.add("-r");
  if (!has_password(server)) {
    b.add("-o");
    b.add("BatchMode=yes");
  }
  char option[kCommandSize];
  const int n = std::snprintf(option, sizeof option, "UserKnownHostsFile=%s", server.known_hosts);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof option) {
    b.fail();
    return;
  }
  for (const char* word : {"-o", "StrictHostKeyChecking=yes", "-o", static_cast<const char*>(option), "-o",
                           "GlobalKnownHostsFile=/dev/null", "-o", "ConnectTimeout=10", "-o",
                           "ServerAliveInterval=5", "-o", "ServerAliveCountMax=3"}) {
    b.add(word);
  }
}

bool join(char* out, std::size_t size, const char* a, const char* b, const char* c, const char* d,
          const char* e) noexcept {
  const int n = std::snprintf(out, size, "%s%s%s%s%s", a, b, c, d, e);
  if (n < 0 || static_cast<std::size_t>(n) >= size) {
    out[0] = '\0';
    return false;
  }
  return true;
}

}  // namespace

const char* command_error_message(CommandError e) noexcept {
  switch (e) {
    case CommandError::none:
      return "";
    case CommandError::no_known_hosts:
      return "未配置软件包服务器的known_hosts文件，拒绝连接\n";
    case CommandError::unsafe_value:
      return "软件包服务器地址或路径含有不允许的字符，拒绝执行\n";
    case CommandError::too_long:
      return "命令行超过512字节，拒绝执行\n";
  }
  return "";
}

void CommandLine::add(const char* word) noexcept {
  if (overflow_) return;
  const std::size_t n = std::strlen(word);
  // The word and its blank (or, for the last, the NUL) as the command line would take them.
  if (count_ == kCommandWords || len_ + n + 1 > kCommandSize) {
    fail();
    return;
  }
  std::memcpy(buf_ + len_, word, n + 1);
  argv_[count_++] = buf_ + len_;
  argv_[count_] = nullptr;
  len_ += n + 1;
}

void CommandLine::reset() noexcept {
  len_ = 0;
  count_ = 0;
  argv_[0] = nullptr;
  overflow_ = false;
}

void CommandLine::fail() noexcept {
  overflow_ = true;
  len_ = 0;
  count_ = 0;
  argv_[0] = nullptr;
}

void CommandLine::copy_text(char* out, std::size_t size) const noexcept {
  if (size == 0) return;
  std::size_t o = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    for (const char* p = argv_[i]; *p != '\0' && o + 1 < size; ++p) out[o++] = *p;
    if (i + 1 < count_ && o + 1 < size) out[o++] = ' ';
  }
  out[o] = '\0';
}

CommandError CommandLine::finish() noexcept {
  return overflow_ ? CommandError::too_long : CommandError::none;
}

CommandError compose_remote_md5_command(const PackageServer& server, const char* remote_file,
                                        CommandLine* out) noexcept {
  out->reset();
  const CommandError e = check_server(server);
  if (e != CommandError::none) return e;
  if (!is_plain_path(remote_file)) return CommandError::unsafe_value;
  // Run by the server's shell; the plain path needs no more than its single quotes.
  char remote[kCommandSize];
  char login[kCommandSize];
  if (!join(remote, sizeof remote, "md5sum '", remote_file, "' 2>/dev/null | cut -d' ' -f1", "", "") ||
      !join(login, sizeof login, "root@", server.host, "", "", "")) {
    return CommandError::too_long;
  }
  add_ssh_tool(*out, server, "ssh", false);
  out->add(login);
  out->add(remote);
  return out->finish();
}

CommandError compose_local_md5_command(const char* local_file, CommandLine* out) noexcept {
  out->reset();
  if (local_file == nullptr || local_file[0] == '\0') return CommandError::unsafe_value;
  out->add("md5sum");
  out->add(local_file);
  return out->finish();
}

CommandError compose_copy_command(const PackageServer& server, const char* remote_dir, const char* local_dir,
                                  CommandLine* out) noexcept {
  out->reset();
  const CommandError e = check_server(server);
  if (e != CommandError::none) return e;
  if (!is_plain_path(remote_dir) || local_dir == nullptr || local_dir[0] == '\0') {
    return CommandError::unsafe_value;
  }
  // scp reads "host:path" up to the first ':', so an IPv6 address needs its brackets. The
  // '*' is scp's to expand on the server, where it skips dot files.
  const bool ipv6 = std::strchr(server.host, ':') != nullptr;
  char source[kCommandSize];
  char target[kCommandSize];
  if (!join(source, sizeof source, ipv6 ? "root@[" : "root@", server.host, ipv6 ? "]:" : ":", remote_dir,
            "/*") ||
      !join(target, sizeof target, local_dir, "/", "", "", "")) {
    return CommandError::too_long;
  }
  add_ssh_tool(*out, server, "scp", true);
  out->add(source);
  out->add(target);
  return out->finish();
}

bool compose_password_env(const PackageServer& server, char* out, std::size_t size) noexcept {
  if (size == 0) return false;
  out[0] = '\0';
  if (!has_password(server)) return false;
  if (!join(out, size, "SSHPASS=", server.password, "", "", "")) return false;
  return true;
}

bool accept_md5_text(char* text) noexcept {
  std::size_t n = std::strlen(text);
  if (n != 0 && text[n - 1] == '\n') text[--n] = '\0';
  return n == kMd5TextLength;
}

}  // namespace prov
