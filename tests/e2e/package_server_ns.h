// A throwaway package server (real sshd on 127.0.0.1:22) in a private network and mount
// namespace, started through package_server_ns.sh next to this file. Root only. Programs
// run inside the namespace through nsenter; the server's files are reached from outside
// through /proc/<pid>/root. The namespace ends with this object.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace provtest::e2e {

// The package password of this build, read from the site file that the password build's
// CI step names in PROV_PKGSYNC_SITE_FILE; empty when there is none (tests then skip).
inline std::string package_password_from_site_file() {
  const char* file = std::getenv("PROV_PKGSYNC_SITE_FILE");
  if (file == nullptr) return "";
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("PROV_PACKAGE_PASSWORD=", 0) == 0) return line.substr(22);
  }
  return "";
}

class PackageServerNs {
 public:
  explicit PackageServerNs(const std::string& root_password) {
    if (!provtest::is_root()) {
      why_ = "needs root: a private network and mount namespace with sshd on port 22";
      return;
    }
    RunOptions opts;
    opts.args = {state_.path()};
    opts.env = {{"PKG_SERVER_PASSWORD", root_password}};
    opts.stdin_pipe = true;  // the server lives until this pipe closes
    harness_ = std::make_unique<Process>(
        std::string(PROV_TEST_SOURCE_DIR) + "/tests/e2e/package_server_ns.sh", opts);
    if (!harness_->wait_for_output("ready\n", std::chrono::seconds(30))) {
      why_ = "the package server did not start: " + harness_->err_so_far();
      harness_.reset();
      return;
    }
    pid_ = provtest::read_file(state_ / "ns.pid").value_or("");
    while (!pid_.empty() && (pid_.back() == '\n')) pid_.pop_back();
    if (pid_.empty()) why_ = "the package server wrote no ns.pid";
  }

  ~PackageServerNs() {
    if (harness_) {
      harness_->close_stdin();
      harness_->wait(std::chrono::seconds(10));
    }
  }
  PackageServerNs(const PackageServerNs&) = delete;
  PackageServerNs& operator=(const PackageServerNs&) = delete;

  bool ready() const { return why_.empty(); }
  const std::string& why_not_ready() const { return why_; }

  // A path of the server (say "/opt/qib_update/x") as seen from outside the namespace.
  std::string server_path(const std::string& path) const { return "/proc/" + pid_ + "/root" + path; }
  std::string known_hosts() const { return state_ / "known_hosts"; }
  std::string other_known_hosts() const { return state_ / "other_known_hosts"; }

  // Runs program with args inside the namespace (program path as seen there: the same).
  std::string runner() const { return "/usr/bin/nsenter"; }
  std::vector<std::string> runner_args(const std::string& program,
                                       const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"-t", pid_, "-m", "-n", "--", program};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  // Sends sig to every sshd of the namespace (the listener and the sessions it forked):
  // SIGSTOP makes a server that stops answering in the middle of a transfer. The number
  // of processes signalled.
  int signal_sshd(int sig) const {
    std::error_code ec;
    const auto ns = std::filesystem::read_symlink("/proc/" + pid_ + "/ns/net", ec);
    if (ec) return 0;
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code link_ec;
      if (std::filesystem::read_symlink(entry.path() / "ns/net", link_ec) != ns || link_ec) continue;
      const std::string comm = provtest::read_file(entry.path().string() + "/comm").value_or("");
      if (comm.rfind("sshd", 0) != 0) continue;
      if (::kill(std::stoi(name), sig) == 0) ++count;
    }
    return count;
  }

 private:
  provtest::TempDir state_;
  std::unique_ptr<Process> harness_;
  std::string pid_;
  std::string why_;
};

// A package server that takes connections on 127.0.0.1:22 and never says a word: a
// listener in a private network namespace of its own, which only one thread of the test
// enters. Programs run there through nsenter. Root only.
class SilentPackageServerNs {
 public:
  SilentPackageServerNs() {
    if (!provtest::is_root()) {
      why_ = "needs root: a private network namespace with a listener on port 22";
      return;
    }
    thread_ = std::thread([this] { serve(); });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return started_; });
  }
  ~SilentPackageServerNs() {
    if (!thread_.joinable()) return;
    {
      const std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  SilentPackageServerNs(const SilentPackageServerNs&) = delete;
  SilentPackageServerNs& operator=(const SilentPackageServerNs&) = delete;

  bool ready() const { return why_.empty(); }
  const std::string& why_not_ready() const { return why_; }
  std::string runner() const { return "/usr/bin/nsenter"; }
  std::vector<std::string> runner_args(const std::string& program,
                                       const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"--net=" + ns_path_, "--", program};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

 private:
  void serve() {
    std::string why;
    int fd = -1;
    // A network namespace is a property of the thread that unshares it: the rest of the
    // test process stays where it was.
    if (::unshare(CLONE_NEWNET) != 0) {
      why = std::string("unshare: ") + std::strerror(errno);
    } else {
      const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ifreq ifr{};
      std::strcpy(ifr.ifr_name, "lo");
      if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) why = "no loopback interface";
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
      if (why.empty() && ::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) why = "cannot bring lo up";
      if (s >= 0) ::close(s);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(22);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (why.empty() && (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                          ::listen(fd, 64) != 0)) {
        why = std::string("listen on 127.0.0.1:22: ") + std::strerror(errno);
      }
    }
    {
      const std::lock_guard<std::mutex> lock(mu_);
      why_ = why;
      ns_path_ = "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(::gettid()) + "/ns/net";
      started_ = true;
    }
    cv_.notify_all();
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return stop_; });
    if (fd >= 0) ::close(fd);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool stop_ = false;
  std::string why_;
  std::string ns_path_;
  std::thread thread_;
};

}  // namespace provtest::e2e
