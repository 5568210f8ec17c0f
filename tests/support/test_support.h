// Shared helpers of the test suites: temporary directories, a simulated board below a
// directory (the path seam), a throwaway redis-server, running the real programs, and
// input-event records for the scanner FIFO.
#pragma once

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback_listener.h"
#include "text/batch_extract.h"
#include "text/mac_text.h"

// Tests that run the programs need the path seam: without it the programs would use the
// machine's real /etc, /sys and /dev. Such tests start with PROV_REQUIRE_PATH_SEAM().
#ifdef PROV_PATH_SEAM
#define PROV_REQUIRE_PATH_SEAM() \
  do {                           \
  } while (0)
#else
#define PROV_REQUIRE_PATH_SEAM() GTEST_SKIP() << "this build has no path seam (release build)"
#endif

namespace provtest {

// The values the core takes (the client, the interfaces writer), made from a test's text
// as it stands, cut to their capacity; a null text is the empty value.
inline prov::BatchText batch_text(const char* text) {
  return prov::BatchText::cut_from(text != nullptr ? text : "");
}
inline prov::MacText mac_text(const char* text) {
  return prov::MacText::cut_from(text != nullptr ? text : "");
}

// Reads a whole file; std::nullopt when it cannot be opened.
std::optional<std::string> read_file(const std::string& path);

// The interfaces file a build writes (tests/golden/interfaces-<name>: "static-qib",
// "static-xw" or "dhcp") with mac in place of its "{mac}"; a missing file fails the test.
std::string golden_interfaces(const std::string& name, const std::string& mac);
// The value of the line "<key> <value>" of an interfaces text (a build's template): its
// "address", "netmask", "gateway"; empty when no line starts with key and a blank.
std::string interfaces_value(std::string_view text, std::string_view key);
// Whether the interfaces text has eth0 take its address by DHCP ("iface eth0 inet dhcp").
bool interfaces_dhcp(std::string_view text);
// A file of tests/golden as it stands ("interfaces-recovery": the reset-key recovery's
// DHCP file); a missing file fails the test.
std::string golden_text(const std::string& name);

// Each piece appears in text, in this order.
::testing::AssertionResult appear_in_order(const std::string& text, const std::vector<std::string>& pieces);
// Writes a whole file (creating parent directories); aborts the test binary on failure.
void write_text(const std::string& path, const std::string& text, mode_t mode = 0644);
void make_dirs(const std::string& path);
mode_t file_mode(const std::string& path);  // permission bits, or 0 when missing
bool exists(const std::string& path);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// A simulated board below a temporary directory, laid out at the real paths: the
// interfaces file, the sysfs GPIO files of the LED (and reset key) lines, /dev/input,
// /root, /opt, /tmp. Programs built with the path seam see it through PROV_BOARD_ROOT.
class SimBoard {
 public:
  static constexpr const char* kDefaultMac = "90:A9:F7:30:00:00";
  SimBoard();
  const std::string& root() const { return dir_.path(); }
  std::string path(const std::string& fixed) const { return dir_.path() + fixed; }
  // Creates gpio<line>/direction and value (empty files) and the export file.
  void add_gpio(unsigned line);
  // Writes /etc/network/interfaces carrying mac in its hwaddress line.
  void write_interfaces(const std::string& mac);
  std::string interfaces() const;
  std::string gpio_value(unsigned line) const;
  std::string gpio_direction(unsigned line) const;
  std::string gpio_export() const;

 private:
  TempDir dir_;
};

// A redis-server on a free loopback port with its own directory, no persistence; stopped
// by PID. available() is false (and the test should skip) when redis-server is missing.
class RedisServer {
 public:
  explicit RedisServer(const std::vector<std::string>& extra_args = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  bool available() const { return pid_ > 0; }
  const std::string& why_unavailable() const { return why_; }
  int port() const { return port_; }
  // The account the test's own connections log in as when a call names no password
  // ("AUTH user password"), for a server whose default user is off.
  void login_as(const std::string& user, const std::string& password) {
    login_user_ = user;
    login_password_ = password;
  }
  // Runs one command on a connection of the test's own (argv form); the reply as text:
  // strings and status as they are, integers in decimal, nil as "(nil)", errors as
  // "ERR:<text>", arrays as their elements joined by '\n'.
  std::string cmd(const std::vector<std::string>& argv, const std::string& password = "");
  std::vector<std::string> lrange(const std::string& key);
  // calls of each command since the last CONFIG RESETSTAT (INFO commandstats).
  std::map<std::string, long> commandstats(const std::string& password = "");
  long total_connections(const std::string& password = "");  // INFO stats
  void reset_stats(const std::string& password = "");

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string why_;
  std::string login_user_;
  std::string login_password_;
  TempDir dir_;
};

// Picks a TCP port on 127.0.0.1 that is free at this moment.
int free_port();

struct RunResult {
  int exit_code = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;      // the signal that ended it, 0 otherwise
  bool timed_out = false;
  std::string out;        // everything written to standard output
  std::string err;        // everything written to standard error
  long peak_rss_kb = -1;  // the child's peak resident memory (ru_maxrss), -1 when unknown
};

struct RunOptions {
  std::vector<std::string> args;           // after argv[0]
  std::map<std::string, std::string> env;  // set in the child
  std::vector<std::string> unset_env;      // removed in the child
  std::optional<std::string> stdin_text;   // fed then closed; nullopt: /dev/null
  bool stdin_pipe = false;                 // keep a pipe open for write_stdin()
  std::string argv0;                       // empty: the program path
  std::chrono::milliseconds timeout{30000};
  // Standard output and error on one pipe (as under systemd), read into the output; the
  // error output is then empty.
  bool one_pipe = false;
  // RLIMIT_STACK of the child, which is also the default thread stack size: a limit no
  // machine can map makes every thread creation of the program fail.
  std::optional<unsigned long long> stack_limit;
};

// A running program with its standard output and error going to files. The environment
// is the test's own, less every REDIS_*, SCANNER_* and PROV_BOARD_ROOT variable, plus
// RunOptions::env. Aarch64 programs of a cross build run through the emulator.
class Process {
 public:
  Process(const std::string& program, const RunOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void write_stdin(const std::string& text);
  void close_stdin();
  // Waits until the process ends or the timeout passes (then kills it).
  RunResult wait(std::chrono::milliseconds timeout);
  // Kills it (SIGKILL) and collects the output.
  RunResult kill_and_wait();
  // Output so far.
  std::string out_so_far() const;
  std::string err_so_far() const;
  // Waits until the standard output or error holds needle; false after timeout.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds timeout,
                       bool in_stderr = false) const;
  bool running();

 private:
  RunResult collect(int status, bool timed_out);
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  TempDir dir_;
  bool reaped_ = false;
  int pending_status_ = 0;
  long peak_rss_kb_ = -1;
  std::thread pipe_reader_;  // one_pipe only
};

// Runs a program to its end.
RunResult run_program(const std::string& program, const RunOptions& options);

// Path of a program built in this tree's bin directory.
std::string program_path(const std::string& name);

// One 24-byte input-event record (time stamp zero).
std::string input_event(uint16_t type, uint16_t code, int32_t value);
// Key press and release records typing text on a US keyboard, shift held across each
// capital's release, then Enter. Characters the scanner key map lacks are skipped.
std::string typed_events(const std::string& text);

// A case's text as a parameterised test's name shows it (PrintTo): quoted, printable ASCII
// as it is, other bytes as \n, \r, \t or \xNN, cut after 32 bytes with its length; a null
// pointer as (null).
std::string case_text(std::string_view text);
std::string case_text(const char* text);

// text with each "%s" replaced by path (a message that names the file it is about).
std::string with_path(const char* text, const std::string& path);

// Whether the tests run as root (namespace tests need it).
bool is_root();

// Whether the programs of this build run through an emulator (an aarch64 cross build):
// then only Process can start them, not a wrapper such as unshare or nsenter.
bool programs_run_emulated();

// What one call wrote to standard output and error, captured at the descriptor level:
// fds 1 and 2 point at temporary files while fn runs; stdio is flushed around it.
struct CapturedOutput {
  std::string out;
  std::string err;
};
CapturedOutput capture_output(const std::function<void()>& fn);

// Sets one environment variable (or, with std::nullopt, removes it) for the life of the
// object; the previous state comes back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Every mapping-service variable (REDIS_*) unset for the object's life; set() adds one
// on top, until the object goes.
class RedisEnv {
 public:
  RedisEnv();
  ~RedisEnv();
  RedisEnv(const RedisEnv&) = delete;
  RedisEnv& operator=(const RedisEnv&) = delete;
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

// A listener on a free loopback port that lets connections complete (they wait in the
// kernel's backlog) and never reads or answers: a stalled or overloaded server. After
// give_up it closes, which resets the waiting connections: a client without a command
// time-out then fails its test late instead of hanging it.
class SilentServer {
 public:
  explicit SilentServer(std::chrono::seconds give_up = std::chrono::seconds(60));
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int port() const { return listener_.port(); }

 private:
  LoopbackListener listener_{64};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watchdog_;
};

// The scripted misbehaving mapping service (tests/support/hostile_resp_server.cpp) on a
// free loopback port: rules "NAME=ACTION" (its header lists the actions: bulk:N,
// trickle:MS:TEXT, array:N, nest:N, line:N, pushes:MS, close, silent, resp:TEXT, ok). Stopped with
// the object. available() is false when it did not start.
class HostileRespServer {
 public:
  explicit HostileRespServer(const std::vector<std::string>& rules);
  bool available() const { return port_ > 0; }
  int port() const { return port_; }
  std::string address() const {
    std::string a = "127.0.0.1:";
    a += std::to_string(port_);
    return a;
  }

 private:
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

}  // namespace provtest
