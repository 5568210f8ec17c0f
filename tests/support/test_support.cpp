/*
 * Supplies the suites' scaffolding: text and file helpers, a scratch board tree, a real
 * redis-server, child programs, made-up keyboard input, captured output and scoped environment
 * variables. Process runs a program with its output going to files in a temporary directory, and
 * the waiting and collecting methods read those files back, so output can be examined both during
 * the run and after it. RedisServer keeps one server child and opens a new connection for each
 * command. The objects hold their resources until destruction, where children are killed and
 * reaped, threads joined and variables put back, in an order that matters.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace fs = std::filesystem;

namespace provtest {

std::string interfaces_value(std::string_view text, std::string_view key) {
  for (std::size_t at = 0; at < text.size();) {
    // On a last line without a newline find() gives npos, which min() brings down to the end of
    // the text.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ') {
      return std::string(line.substr(key.size() + 1));
    }
    at = end + 1;
  }
  return {};
}

// The newlines in the pattern tie the match to a whole line, so a longer line that merely contains
// the words does not count; the stanza therefore needs a line before it.
bool interfaces_dhcp(std::string_view text) {
  return text.find("\niface eth0 inet dhcp\n") != std::string_view::npos;
}

std::string golden_text(const std::string& name) {
  const std::string path = std::string(PROV_TEST_SOURCE_DIR) + "/tests/golden/" + name;
  std::optional<std::string> text = read_file(path);
  // ADD_FAILURE marks the test as failed but lets it run on, here with an empty text.
  if (!text) ADD_FAILURE() << "no golden file " << path;
  return text.value_or(std::string());
}

std::string golden_interfaces(const std::string& name, const std::string& mac) {
  std::string text = golden_text("interfaces-" + name);
  const std::string slot = "{mac}";
  const std::size_t at = text.find(slot);
  if (at == std::string::npos) {
    ADD_FAILURE() << "tests/golden/interfaces-" << name << " has no {mac}";
    return text;
  }
  // Fills the first {mac} and leaves a second one as it stands.
  return text.replace(at, slot.size(), mac);
}

::testing::AssertionResult appear_in_order(const std::string& text, const std::vector<std::string>& pieces) {
  std::size_t from = 0;
  for (const auto& piece : pieces) {
    const auto pos = text.find(piece, from);
    if (pos == std::string::npos) {
      return ::testing::AssertionFailure() << "missing (or out of order): \"" << piece << "\"\nin:\n" << text;
    }
    // The next search starts behind this match, so pieces cannot share characters: in "aba" the
    // pieces "ab" and "ba" fail, because only "a" is left after the first.
    from = pos + piece.size();
  }
  return ::testing::AssertionSuccess();
}

// Keeps a file that cannot be opened (nullopt) apart from an empty one (an empty string).
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void make_dirs(const std::string& path) {
  std::error_code ec;
  // The error is dropped here; write_text() notices a directory that is still missing when it
  // fails to open its file.
  fs::create_directories(path, ec);
}

// Creates missing parent directories and replaces earlier content. The mode is set by chmod after
// the close, so the umask does not reduce it and a read-only mode does not get in the way of the
// writing.
void write_text(const std::string& path, const std::string& text, mode_t mode) {
  make_dirs(fs::path(path).parent_path().string());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    std::fprintf(stderr, "test support: cannot write %s\n", path.c_str());
    std::abort();
  }
  out << text;
  out.close();
  ::chmod(path.c_str(), mode);
}

mode_t file_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. A
  // result of 0 can mean a missing file or one with no permissions at all.
  return st.st_mode & 07777;
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link whose target is gone still exists.
  return ::lstat(path.c_str(), &st) == 0;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/provtest.XXXXXX";
  // mkdtemp overwrites the X characters in place, hence a writable copy that ends in a null byte.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them writable before removal.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The iterator enters a directory on the following increment, so a chmod made now comes in
    // time for it to be read.
    if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0755);
  }
  fs::remove_all(path_, ec);
}

SimBoard::SimBoard() {
  for (const char* d : {"/etc/network", "/dev/input", "/root", "/opt", "/tmp", "/sys/class/gpio"}) {
    make_dirs(path(d));
  }
  // Starts out empty, so that gpio_export() can tell an untouched file from a missing one.
  write_text(path("/sys/class/gpio/export"), "");
}

// These are plain files with no kernel behind them: a number written to export does not create a
// gpio directory. A test has to add the lines that the program will use beforehand.
void SimBoard::add_gpio(unsigned line) {
  const std::string dir = path("/sys/class/gpio/gpio" + std::to_string(line));
  make_dirs(dir);
  write_text(dir + "/direction", "");
  write_text(dir + "/value", "");
}

void SimBoard::write_interfaces(const std::string& mac) {
  write_text(path("/etc/network/interfaces"),
             "auto lo\niface lo inet loopback\nauto eth0\niface eth0 inet static\n"
             "address 10.10.12.12\nhwaddress ether " +
                 mac + "\n");
}

std::string SimBoard::interfaces() const {
  // The marker keeps an absent file apart from an empty one and shows up readably in a failed
  // comparison.
  return read_file(path("/etc/network/interfaces")).value_or("<missing>");
}

std::string SimBoard::gpio_value(unsigned line) const {
  return read_file(path("/sys/class/gpio/gpio" + std::to_string(line) + "/value")).value_or("<missing>");
}

std::string SimBoard::gpio_direction(unsigned line) const {
  return read_file(path("/sys/class/gpio/gpio" + std::to_string(line) + "/direction")).value_or("<missing>");
}

std::string SimBoard::gpio_export() const {
  return read_file(path("/sys/class/gpio/export")).value_or("<missing>");
}

// Binds port 0, reads back the port that the kernel chose and releases it. Nothing reserves the
// port after the return, so another process may take it first and a caller should be ready to
// retry. The result is 0 when the bind fails.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

namespace {

std::string find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  // The system directories are added even when PATH is set, because a user's PATH often lacks the
  // sbin ones. An empty entry, which a shell would take as the current directory, is skipped
  // below.
  p += ":/usr/sbin:/usr/bin:/sbin:/bin";
  std::stringstream ss(p);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Flattens a reply to one string for comparison. An array's elements are joined by newlines,
// nested arrays included: "a", the integer 2 and a nil become "a\n2\n(nil)". An empty array and an
// empty string both give an empty text.
std::string reply_text(const redisReply* r) {
  if (r == nullptr) return "(no-reply)";
  switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_VERB:
      return std::string(r->str, r->len);
    case REDIS_REPLY_ERROR:
      return "ERR:" + std::string(r->str, r->len);
    case REDIS_REPLY_INTEGER:
      return std::to_string(r->integer);
    case REDIS_REPLY_NIL:
      return "(nil)";
    case REDIS_REPLY_ARRAY: {
      std::string s;
      for (size_t i = 0; i < r->elements; ++i) {
        if (i != 0) s += '\n';
        s += reply_text(r->element[i]);
      }
      return s;
    }
    default:
      return "(type " + std::to_string(r->type) + ")";
  }
}

}  // namespace

RedisServer::RedisServer(const std::vector<std::string>& extra_args) {
  const std::string server = find_in_path("redis-server");
  if (server.empty()) {
    why_ = "redis-server is not installed";
    return;
  }
  // pid_ stays negative until a server has answered, which both drives this loop and selects the
  // message at the end. Each attempt takes a new port, since the previous one may have been taken
  // between free_port() and the server's own bind.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = free_port();
    // Persistence is switched off, and the server stays in the foreground so that the forked pid
    // is the server itself, the one to poll, signal and reap.
    std::vector<std::string> args = {server,   "--port",       std::to_string(port_),
                                     "--bind", "127.0.0.1",    "--save",
                                     "",       "--appendonly", "no",
                                     "--dir",  dir_.path(),    "--daemonize",
                                     "no",     "--logfile",    dir_.path() + "/redis.log"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // Prepared before fork: the child of a threaded test binary must not allocate.
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must not change from here until the fork.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Close-on-exec applies to this descriptor but not to its dup2 copies, so the server keeps
    // just 0, 1 and 2 of it.
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execv(server.c_str(), argv.data());
      ::_exit(127);
    }
    if (devnull >= 0) ::close(devnull);
    // Ready once it answers PING.
    std::string password;
    // The probe needs the password that the server was given. Writing the bound as i + 1 < size
    // keeps a value available behind the option and copes with an empty list, where size - 1 would
    // wrap around.
    for (size_t i = 0; i + 1 < extra_args.size(); ++i) {
      if (extra_args[i] == "--requirepass") password = extra_args[i + 1];
    }
    bool ready = false;
    // With refused connections, 200 tries 25 ms apart make about five seconds.
    for (int i = 0; i < 200 && !ready; ++i) {
      int status = 0;
      // A server that has already exited, for instance because its port was taken, ends the
      // probing at once instead of using up the remaining tries.
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      timeval tv{1, 0};
      redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, tv);
      if (c != nullptr && c->err == 0) {
        if (!password.empty()) {
          auto* a = static_cast<redisReply*>(redisCommand(c, "AUTH %s", password.c_str()));
          // The outcome of AUTH is not examined; the PING that follows decides.
          if (a != nullptr) freeReplyObject(a);
        }
        auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
        // A server whose default user is off answers, but only with NOAUTH.
        ready = r != nullptr && (r->type == REDIS_REPLY_STATUS ||
                                 (r->type == REDIS_REPLY_ERROR && std::strncmp(r->str, "NOAUTH", 6) == 0));
        if (r != nullptr) freeReplyObject(r);
      }
      if (c != nullptr) redisFree(c);
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (ready) {
      pid_ = pid;
    } else {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  if (pid_ < 0) why_ = "redis-server did not start";
}

RedisServer::~RedisServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // 200 polls of 10 ms leave about two seconds for an orderly end after SIGTERM; then SIGKILL
    // follows.
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
}

// Runs one command on a connection of its own, so SELECT or MULTI has no effect on the next call,
// and the connection and its AUTH enter the server's statistics. A password argument takes
// precedence over the stored login. Failures come back as text, "(connect-failed)" or
// "(no-reply)", not as an exception.
std::string RedisServer::cmd(const std::vector<std::string>& argv, const std::string& password) {
  timeval tv{2, 0};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, tv);
  if (c == nullptr || c->err != 0) {
    if (c != nullptr) redisFree(c);
    return "(connect-failed)";
  }
  if (!password.empty()) {
    auto* a = static_cast<redisReply*>(redisCommand(c, "AUTH %s", password.c_str()));
    if (a != nullptr) freeReplyObject(a);
  } else if (!login_user_.empty()) {
    auto* a =
        static_cast<redisReply*>(redisCommand(c, "AUTH %s %s", login_user_.c_str(), login_password_.c_str()));
    if (a != nullptr) freeReplyObject(a);
  }
  std::vector<const char*> av;
  // With explicit lengths an argument may contain blanks, percent signs or null bytes and still
  // arrive as one word.
  std::vector<size_t> lens;
  for (const auto& a : argv) {
    av.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* r =
      static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(av.size()), av.data(), lens.data()));
  std::string text = reply_text(r);
  if (r != nullptr) freeReplyObject(r);
  redisFree(c);
  return text;
}

std::vector<std::string> RedisServer::lrange(const std::string& key) {
  const std::string all = cmd({"LRANGE", key, "0", "-1"});
  std::vector<std::string> items;
  // A missing key gives an empty array and so an empty text. Since the items are separated by
  // newlines, this method suits lists whose entries are single, non-empty lines.
  if (all.empty()) return items;
  std::stringstream ss(all);
  std::string line;
  while (std::getline(ss, line, '\n')) items.push_back(line);
  return items;
}

std::map<std::string, long> RedisServer::commandstats(const std::string& password) {
  std::map<std::string, long> stats;
  std::stringstream ss(cmd({"INFO", "commandstats"}, password));
  std::string line;
  while (std::getline(ss, line)) {
    // cmdstat_hget:calls=1,usec=...
    if (line.rfind("cmdstat_", 0) != 0) continue;
    const auto colon = line.find(':');
    const auto calls = line.find("calls=");
    if (colon == std::string::npos || calls == std::string::npos) continue;
    // 8 is the length of "cmdstat_" and 6 that of "calls=". In "cmdstat_hget:calls=1" the colon is
    // at 12, so the name is the 4 characters from 8, "hget", and the count is 1.
    stats[line.substr(8, colon - 8)] = std::strtol(line.c_str() + calls + 6, nullptr, 10);
  }
  return stats;
}

long RedisServer::total_connections(const std::string& password) {
  std::stringstream ss(cmd({"INFO", "stats"}, password));
  std::string line;
  while (std::getline(ss, line)) {
    // 27 is the length of the label. The figure includes the connection that this query itself
    // opened, so a test comparing two readings has to allow for it.
    if (line.rfind("total_connections_received:", 0) == 0) return std::strtol(line.c_str() + 27, nullptr, 10);
  }
  return -1;
}

void RedisServer::reset_stats(const std::string& password) {
  cmd({"CONFIG", "RESETSTAT"}, password);
}

std::string program_path(const std::string& name) {
  return std::string(PROV_TEST_BIN_DIR) + "/" + name;
}

// Starts the program without waiting for it. Standard input is a pipe when the options ask for one
// or supply text, otherwise /dev/null, which reads as end of file at once.
Process::Process(const std::string& program, const RunOptions& options) {
  int in_pipe[2] = {-1, -1};
  if (options.stdin_pipe || options.stdin_text) {
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) std::abort();
  }
  std::vector<std::string> args;
#ifdef PROV_TEST_EMULATOR
  for (const char* e : PROV_TEST_EMULATOR) args.emplace_back(e);
#endif
  args.push_back(program);
  std::vector<std::string> argv_strings = args;
  // Changes the name that is passed on while exec_path still comes from args. It has to happen
  // before the options' arguments are appended, as back() is the program's entry only until then.
  if (!options.argv0.empty()) argv_strings.back() = options.argv0;
  for (const auto& a : options.args) argv_strings.push_back(a);
  const std::string exec_path = args.front();

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // Settings from the developer's shell must not sway a test, so these names are not inherited.
    // Names in options.env are left out as well and added after the loop, so none appears twice; a
    // name that is also in unset_env ends up set.
    if (name.rfind("REDIS_", 0) == 0 || name.rfind("SCANNER_", 0) == 0 || name == "PROV_BOARD_ROOT") continue;
    if (options.env.count(name) != 0) continue;
    bool drop = false;
    for (const auto& u : options.unset_env) drop = drop || u == name;
    if (!drop) env.push_back(entry);
  }
  for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);

  // Everything the child needs is made before fork: a test binary has threads running
  // (a malloc lock held by one of them at the fork would never be released in the
  // child), so between fork and exec the child only makes system calls.
  std::vector<char*> argv;
  // argv and envp point into argv_strings and env, so both vectors must stay untouched until the
  // fork.
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int in_fd = in_pipe[0] >= 0 ? in_pipe[0] : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const std::string out_path = dir_ / "stdout";
  const std::string err_path = dir_ / "stderr";
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int one_pipe[2] = {-1, -1};
  if (options.one_pipe && ::pipe2(one_pipe, O_CLOEXEC) != 0) std::abort();
  if (in_fd < 0 || out < 0 || err < 0) std::abort();
  const int child_out = options.one_pipe ? one_pipe[1] : out;
  const int child_err = options.one_pipe ? one_pipe[1] : err;
  // The zeros of an absent limit are not applied, because the child calls setrlimit only when one
  // was given. Soft and hard limit are equal, so an unprivileged program cannot raise its stack
  // again.
  const rlimit stack{options.stack_limit.value_or(0), options.stack_limit.value_or(0)};

  pid_ = ::fork();
  // The child gets a process group of its own so that a kill of -pid_ also reaches programs it has
  // started. An exit code of 127 can mean that execve failed.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(in_fd, 0);
    ::dup2(child_out, 1);
    ::dup2(child_err, 2);
    if (options.stack_limit) ::setrlimit(RLIMIT_STACK, &stack);
    ::execve(exec_path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // When stdin is a pipe, in_fd is its read end, which is closed further down; closing it here too
  // would close the number twice.
  if (in_pipe[0] < 0) ::close(in_fd);
  ::close(err);
  if (options.one_pipe) {
    // Both streams arrive on one pipe, as under systemd; what comes through it goes to
    // the standard-output file in arrival order.
    ::close(one_pipe[1]);
    // The thread owns both descriptors. It ends when the last write end is closed, which is why
    // the parent has to give up its own copy first: otherwise the read would never see the end and
    // the join would hang.
    pipe_reader_ = std::thread([rd = one_pipe[0], out] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(rd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t done = 0; done < n;) {
          const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
          // A failed write abandons this chunk, but the outer loop goes on draining the pipe, so
          // the program does not block on a full one.
          if (w <= 0) break;
          done += w;
        }
      }
      ::close(rd);
      ::close(out);
    });
  } else {
    ::close(out);
  }
  if (in_pipe[0] >= 0) {
    ::close(in_pipe[0]);
    stdin_fd_ = in_pipe[1];
    if (options.stdin_text) {
      write_stdin(*options.stdin_text);
      // Closing gives the program its end of input after the text. With stdin_pipe set the pipe
      // stays open for further write_stdin() calls.
      if (!options.stdin_pipe) close_stdin();
    }
  }
}

Process::~Process() {
  // The kill comes before the join: while the program lives it holds the pipe's write end, and the
  // reader thread would not finish.
  if (!reaped_ && pid_ > 0) kill_and_wait();
  close_stdin();
  if (pipe_reader_.joinable()) pipe_reader_.join();
}

void Process::write_stdin(const std::string& text) {
  if (stdin_fd_ < 0) return;
  // A program that has ended no longer reads: do not die of SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  size_t done = 0;
  // A pipe may take just part of the text, so the loop continues from what was accepted. It blocks
  // while the pipe is full, and drops the rest when the reader has gone.
  while (done < text.size()) {
    const ssize_t n = ::write(stdin_fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void Process::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

bool Process::running() {
  if (reaped_) return false;
  int status = 0;
  rusage usage{};
  // A successful wait4 reaps the child, and that can happen just once. Status and peak memory are
  // therefore stored here, and reaped_ keeps later calls from waiting for or signalling a pid that
  // the system may have given to another process.
  const pid_t r = ::wait4(pid_, &status, WNOHANG, &usage);
  if (r == pid_) {
    peak_rss_kb_ = usage.ru_maxrss;
    // Keep the status for wait().
    reaped_ = true;
    pending_status_ = status;
    return false;
  }
  return true;
}

RunResult Process::collect(int status, bool timed_out) {
  // The process group is gone: the pipe's last writer has closed it.
  if (pipe_reader_.joinable()) pipe_reader_.join();
  RunResult r;
  // Measured where wait4 reaped the program; the paths that kill it use waitpid and leave the
  // initial value.
  r.peak_rss_kb = peak_rss_kb_;
  r.timed_out = timed_out;
  // Either exit_code or signal is set, and the other keeps its default, so a crash can be told
  // from an ordinary exit.
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
  r.out = out_so_far();
  r.err = err_so_far();
  return r;
}

RunResult Process::wait(std::chrono::milliseconds timeout) {
  // The program may have been reaped by running() or an earlier wait; the stored status then
  // serves again.
  if (reaped_) return collect(pending_status_, false);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  // Polls every 5 ms until the deadline, then kills the group and the program itself, the latter
  // in case the child has not yet made its group. A timeout of zero goes straight to the kill.
  while (std::chrono::steady_clock::now() < deadline) {
    rusage usage{};
    const pid_t r = ::wait4(pid_, &status, WNOHANG, &usage);
    if (r == pid_) {
      peak_rss_kb_ = usage.ru_maxrss;
      reaped_ = true;
      pending_status_ = status;
      return collect(status, false);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
  pending_status_ = status;
  return collect(status, true);
}

RunResult Process::kill_and_wait() {
  if (reaped_) return collect(pending_status_, false);
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
  pending_status_ = status;
  // Had the program ended before the signal came, this status is its own exit and not SIGKILL. The
  // stop was asked for, so it is not reported as a timeout.
  return collect(status, false);
}

std::string Process::out_so_far() const {
  // Read afresh on each call. Text that the program still holds in its own stdio buffer does not
  // appear until it flushes.
  return read_file(dir_ / "stdout").value_or("");
}
std::string Process::err_so_far() const {
  return read_file(dir_ / "stderr").value_or("");
}

bool Process::wait_for_output(const std::string& needle, std::chrono::milliseconds timeout,
                              bool in_stderr) const {
  // Looks at the whole output about every 10 ms. The end of the program is not noticed here, so
  // when the text never comes the full timeout passes.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = in_stderr ? err_so_far() : out_so_far();
    if (text.find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

RunResult run_program(const std::string& program, const RunOptions& options) {
  Process p(program, options);
  return p.wait(options.timeout);
}

std::string input_event(uint16_t type, uint16_t code, int32_t value) {
  // The record has the layout of Linux's input_event on 64-bit systems: 16 bytes of time, left
  // zero, then type at 16, code at 18 and value at 20, in the machine's byte order.
  unsigned char rec[24] = {};
  std::memcpy(rec + 16, &type, 2);
  std::memcpy(rec + 18, &code, 2);
  std::memcpy(rec + 20, &value, 4);
  return std::string(reinterpret_cast<const char*>(rec), sizeof rec);
}

namespace {

// US layout: key code and whether shift is needed, for the characters the scanner map has.
bool key_for(char ch, uint16_t* code, bool* shift) {
  static const char* const rows[] = {"1234567890-=", "qwertyuiop", "asdfghjkl;'", "zxcvbnm"};
  static const char* const shifted[] = {"!@#$%^&*()_+", "QWERTYUIOP", "ASDFGHJKL:\"", "ZXCVBNM"};
  // The key code of each row's first key; codes run on consecutively within a row. For 'd', at
  // index 2 of the third row, the code is 30 + 2 = 32. Both tables share the index, so a row and
  // its shifted form must have equal length.
  static const uint16_t first[] = {2, 16, 30, 44};
  for (int r = 0; r < 4; ++r) {
    for (int i = 0; rows[r][i] != '\0'; ++i) {
      if (rows[r][i] == ch || shifted[r][i] == ch) {
        *code = static_cast<uint16_t>(first[r] + i);
        *shift = shifted[r][i] == ch;
        return true;
      }
    }
  }
  // This key's code lies outside the four runs above.
  if (ch == '\\' || ch == '|') {
    *code = 43;
    *shift = ch == '|';
    return true;
  }
  return false;
}

}  // namespace

// Turns text into the events of typing it and pressing Enter (code 28). Shift (code 42) goes down
// before a shifted key and up after it: "A" makes five records and Enter two, 7 * 24 = 168 bytes.
// Characters without a key in the tables, such as a blank, are left out silently.
std::string typed_events(const std::string& text) {
  std::string out;
  for (char ch : text) {
    uint16_t code = 0;
    bool shift = false;
    if (!key_for(ch, &code, &shift)) continue;
    if (shift) out += input_event(1, 42, 1);
    out += input_event(1, code, 1);
    out += input_event(0, 0, 0);  // SYN_REPORT between events, as a real device sends
    out += input_event(1, code, 0);
    if (shift) out += input_event(1, 42, 0);
  }
  out += input_event(1, 28, 1);
  out += input_event(1, 28, 0);
  return out;
}

// Replaces each "%s" and copies other percent signs unchanged, so the text is not treated as a
// printf format. The inserted path is not searched again.
std::string with_path(const char* text, const std::string& path) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      out += path;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

// Makes a printable label for a test case from arbitrary bytes, showing at most 32 of them: forty
// letters appear as the first 32 in quotes, then "... (40 bytes)".
std::string case_text(std::string_view text) {
  constexpr std::size_t kShown = 32;
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size() && i < kShown; ++i) {
    // Without the cast a byte such as 0xFF could be negative, and would print as more than two hex
    // digits.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte >= 0x20 && byte < 0x7f) {
      out += static_cast<char>(byte);
    } else {
      // Room for the backslash, the x, two digits and the closing null.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    }
  }
  out += '"';
  if (text.size() > kShown) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

std::string case_text(const char* text) {
  return text == nullptr ? std::string("(null)") : case_text(std::string_view(text));
}

bool programs_run_emulated() {
#ifdef PROV_TEST_EMULATOR
  return true;
#else
  return false;
#endif
}

bool is_root() {
  return ::geteuid() == 0;
}

// Redirects descriptors 1 and 2 rather than the C streams, so direct write() calls and child
// processes are captured as well.
CapturedOutput capture_output(const std::function<void()>& fn) {
  TempDir dir;
  const std::string out_path = dir / "stdout";
  const std::string err_path = dir / "stderr";
  // Text buffered before the call must reach the old destination first, or it would end up in the
  // capture.
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = ::dup(1);
  const int saved_err = ::dup(2);
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (saved_out < 0 || saved_err < 0 || out < 0 || err < 0) {
    std::fprintf(stderr, "test support: cannot capture output\n");
    std::abort();
  }
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::close(out);
  ::close(err);
  fn();
  // Flushed before the descriptors are put back; what fn left in the buffers would otherwise
  // escape to the real output.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  return {read_file(out_path).value_or(""), read_file(err_path).value_or("")};
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // Copied at once, since the setenv below may invalidate the pointer. old_ stays empty for an
  // unset variable, so the destructor unsets it again instead of leaving it set to an empty
  // string.
  if (const char* old = std::getenv(name_.c_str()); old != nullptr) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// Listens but does not accept: the kernel completes the handshake from the backlog, so a client
// connects and then waits for an answer that does not come. After give_up the watchdog shuts the
// listener down, so a client without a timeout of its own is not left hanging.
SilentServer::SilentServer(std::chrono::seconds give_up) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("test support: silent server");
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  watchdog_ = std::thread([this, give_up] {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate covers spurious wakeups and a destructor that set done_ before this wait
    // began.
    cv_.wait_for(lock, give_up, [this] { return done_; });
    ::shutdown(fd_, SHUT_RDWR);
  });
}

SilentServer::~SilentServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  // The thread still uses fd_ for its shutdown, so it has to finish before the descriptor is
  // closed and its number can be reused.
  watchdog_.join();
  if (fd_ >= 0) ::close(fd_);
}

RedisEnv::RedisEnv() {
  for (const char* name : {"REDIS_HOST", "REDIS_PORT", "REDIS_DB", "REDIS_AUTH", "REDIS_POOL",
                           "REDIS_AUDIT_KEY", "REDIS_MOCK_MAC", "REDIS_SENTINELS", "REDIS_MASTER_NAME",
                           "REDIS_USER", "REDIS_TLS", "REDIS_TLS_CA", "REDIS_TLS_CERT", "REDIS_TLS_KEY"}) {
    // Each guard saves the outer value and unsets the variable, so a test starts without these
    // settings.
    vars_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
}

RedisEnv::~RedisEnv() {
  // Newest first: a variable changed twice gets back the value it had before the first.
  while (!vars_.empty()) vars_.pop_back();
}

void RedisEnv::set(const std::string& name, const std::optional<std::string>& value) {
  // Stacks another guard instead of changing the first; it saves the value current now, and
  // nullopt unsets the variable.
  vars_.push_back(std::make_unique<ScopedEnv>(name, value));
}

}  // namespace provtest

namespace provtest {

HostileRespServer::HostileRespServer(const std::vector<std::string>& rules) {
  RunOptions o;
  o.args = rules;
  // Not used for this child, as the Process constructor does not read it; the server runs until
  // process_ is destroyed.
  o.timeout = std::chrono::milliseconds(0);
  process_ = std::make_unique<Process>(PROV_TEST_HOSTILE_SERVER, o);
  // Waiting for the newline makes sure that the port number has been written in full. If it does
  // not come, port_ keeps its initial value.
  if (!process_->wait_for_output("\n", std::chrono::seconds(10))) return;
  const std::string out = process_->out_so_far();
  // 5 is the length of "port ", and atoi stops at the newline: "port 40123\n" gives 40123.
  if (out.rfind("port ", 0) == 0) port_ = std::atoi(out.c_str() + 5);
}

}  // namespace provtest
