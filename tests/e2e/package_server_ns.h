// A throwaway package server (real sshd on 127.0.0.1:22) in a private network and mount
// namespace, started through package_server_ns.sh next to this file. Root only. Programs
// run inside the namespace through nsenter; the server's files are reached from outside
// through /proc/<pid>/root. The namespace ends with this object.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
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

 private:
  provtest::TempDir state_;
  std::unique_ptr<Process> harness_;
  std::string pid_;
  std::string why_;
};

}  // namespace provtest::e2e
