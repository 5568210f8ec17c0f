#include "platform/shell.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace prov {
namespace {

// The child's environment: the process's own, with each extra entry replacing a variable
// of the same name or added at the end. Built before the spawn, never written back.
std::vector<char*> child_environment(const char* const* extra_env) {
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    bool replaced = false;
    for (const char* const* x = extra_env; x != nullptr && *x != nullptr; ++x) {
      const char* eq = std::strchr(*x, '=');
      const std::size_t n = eq != nullptr ? static_cast<std::size_t>(eq - *x) + 1 : 0;
      if (n != 0 && std::strncmp(*e, *x, n) == 0) replaced = true;
    }
    if (!replaced) env.push_back(*e);
  }
  for (const char* const* x = extra_env; x != nullptr && *x != nullptr; ++x) {
    env.push_back(const_cast<char*>(*x));
  }
  env.push_back(nullptr);
  return env;
}

// Exit status 127, as the shell reports a program it cannot start: a command that could
// not be started reads the same with or without a shell in between.
constexpr int kNotStartedStatus = 127 << 8;

// argv[0] is looked up on PATH when it holds no '/'. -1 when nothing could be started.
pid_t spawn_argv(const char* const* argv, const char* const* extra_env,
                 posix_spawn_file_actions_t* actions) noexcept {
  if (argv == nullptr || argv[0] == nullptr) return -1;
  std::vector<char*> env;
  try {
    env = child_environment(extra_env);
  } catch (...) {
    return -1;
  }
  pid_t pid = -1;
  // posix_spawn takes char* const[]: the strings are not written to.
  if (posix_spawnp(&pid, argv[0], actions, nullptr, const_cast<char* const*>(argv), env.data()) != 0)
    return -1;
  return pid;
}

pid_t spawn_shell(const char* command, const char* const* extra_env,
                  posix_spawn_file_actions_t* actions) noexcept {
  if (command == nullptr) return -1;
  const char* const argv[] = {"/bin/sh", "-c", command, nullptr};
  return spawn_argv(argv, extra_env, actions);
}

int wait_child(pid_t pid) noexcept {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

int shell_run(const char* command, const char* const* extra_env) noexcept {
  const pid_t pid = spawn_shell(command, extra_env, nullptr);
  if (pid < 0) return -1;
  return wait_child(pid);
}

int command_run(const char* const* argv, const char* const* extra_env) noexcept {
  if (argv == nullptr || argv[0] == nullptr) return -1;
  const pid_t pid = spawn_argv(argv, extra_env, nullptr);
  if (pid < 0) return kNotStartedStatus;
  return wait_child(pid);
}

ShellReader::~ShellReader() {
  close();
}

bool ShellReader::open(const char* command, const char* const* extra_env) noexcept {
  if (command == nullptr) return false;
  const char* const argv[] = {"/bin/sh", "-c", command, nullptr};
  return open_argv(argv, extra_env, false);
}

bool ShellReader::open_argv(const char* const* argv, const char* const* extra_env,
                            bool discard_stderr) noexcept {
  close();
  if (argv == nullptr || argv[0] == nullptr) return false;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  if (discard_stderr) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const pid_t pid = spawn_argv(argv, extra_env, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  fd_ = fds[0];
  pending_len_ = 0;
  // A program that cannot be started prints nothing and ends with status 127, as it would
  // under a shell.
  pid_ = pid;
  not_started_ = pid < 0;
  return true;
}

bool ShellReader::read_line(char* buf, std::size_t size) noexcept {
  if (buf == nullptr || size == 0) return false;
  buf[0] = '\0';
  if (fd_ < 0) return false;
  const std::size_t limit = size - 1;
  for (;;) {
    // A complete line (or enough bytes to fill buf) is already buffered.
    const void* nl = std::memchr(pending_, '\n', pending_len_);
    std::size_t take = 0;
    if (nl != nullptr) {
      take = static_cast<std::size_t>(static_cast<const char*>(nl) - pending_) + 1;
    } else if (pending_len_ >= limit || pending_len_ == sizeof pending_) {
      take = pending_len_;
    }
    if (take != 0) {
      if (take > limit) take = limit;
      std::memcpy(buf, pending_, take);
      buf[take] = '\0';
      std::memmove(pending_, pending_ + take, pending_len_ - take);
      pending_len_ -= take;
      return true;
    }
    const ssize_t n = ::read(fd_, pending_ + pending_len_, sizeof pending_ - pending_len_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (pending_len_ == 0) return false;
      take = pending_len_ < limit ? pending_len_ : limit;
      std::memcpy(buf, pending_, take);
      buf[take] = '\0';
      std::memmove(pending_, pending_ + take, pending_len_ - take);
      pending_len_ -= take;
      return true;
    }
    pending_len_ += static_cast<std::size_t>(n);
  }
}

int ShellReader::close() noexcept {
  if (fd_ < 0 && pid_ < 0 && !not_started_) return -1;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  int status = -1;
  if (pid_ > 0) status = wait_child(pid_);
  if (not_started_) status = kNotStartedStatus;
  pid_ = -1;
  not_started_ = false;
  pending_len_ = 0;
  return status;
}

bool shell_quote(const char* text, char* out, std::size_t size) noexcept {
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  if (text == nullptr) return false;
  std::size_t n = 0;
  auto put = [&](const char* s) {
    for (; *s != '\0'; ++s) {
      if (n + 1 >= size) return false;
      out[n++] = *s;
    }
    return true;
  };
  bool ok = put("'");
  for (const char* p = text; ok && *p != '\0'; ++p) {
    if (*p == '\'') {
      ok = put("'\\''");
    } else {
      const char one[2] = {*p, '\0'};
      ok = put(one);
    }
  }
  ok = ok && put("'");
  if (!ok) {
    out[0] = '\0';
    return false;
  }
  out[n] = '\0';
  return true;
}

}  // namespace prov
