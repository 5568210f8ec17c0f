// Helpers of the MAC provisioners' end-to-end tests: the programs with their profiles, a
// simulated board with both LED lines and the reset-key line, the interfaces files the
// builds write (spelled out here on their own, so a template that drifts is caught), and
// an unreachable package server for macprov's package check.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "text/build_profile.h"

namespace provtest::e2e {

struct ProgramInfo {
  const char* name;
  const prov::BuildProfile* profile;
};

inline const ProgramInfo& program_info(const std::string& name) {
  static const ProgramInfo kPrograms[] = {
      {"macprov", &prov::kProfileFull},
      {"macprov-basic-a", &prov::kProfileBasicA},
      {"macprov-basic-b", &prov::kProfileBasicB},
      {"macprov-basic-c", &prov::kProfileBasicC},
  };
  for (const auto& p : kPrograms) {
    if (name == p.name) return p;
  }
  ADD_FAILURE() << "unknown program " << name;
  return kPrograms[0];
}

// The static file of the build whose address is address (its golden file), for mac.
inline std::string static_file(const std::string& address, const std::string& gateway,
                               const std::string& mac) {
  const bool xw = address == "192.168.172.173";
  EXPECT_EQ(gateway, xw ? "192.168.172.1" : "10.10.12.1") << "no golden file for " << address;
  return golden_interfaces(xw ? "static-xw" : "static-qib", mac);
}

// The file a build writes for mac.
inline std::string written_file(const prov::BuildProfile& p, const std::string& mac) {
  return static_file(provtest::interfaces_value(p.interfaces_template, "address"),
                     provtest::interfaces_value(p.interfaces_template, "gateway"), mac);
}

// Replaces every "{name}" of vars in text.
inline std::string subst(std::string text, const std::map<std::string, std::string>& vars) {
  for (const auto& [k, v] : vars) {
    const std::string key = "{" + k + "}";
    for (std::size_t pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + v.size())) {
      text.replace(pos, key.size(), v);
    }
  }
  return text;
}

// macprov's reset-key monitor runs beside every mode and writes its own lines to stderr
// at moments of its own; the flow's lines are what these tests compare.
inline std::string without_reset_key_lines(const std::string& err) {
  std::stringstream in(err);
  std::string line;
  std::string out;
  while (std::getline(in, line)) {
    if (line.rfind("resetkey ", 0) == 0) continue;
    out += line + "\n";
  }
  return out;
}

// A board for the MAC provisioners: LED lines 113 and 114 and the reset-key line 63 (its
// value "1", the key released), the interfaces file with mac, and, for macprov's package
// check, a package server that cannot be reached: sshpass and ssh stand-ins that fail at
// once without a word, the way an unreachable server looks to the flow.
class Station {
 public:
  explicit Station(const std::string& mac = SimBoard::kDefaultMac) {
    board_.add_gpio(113);
    board_.add_gpio(114);
    board_.add_gpio(63);
    write_text(board_.path("/sys/class/gpio/gpio63/value"), "1");
    if (!mac.empty()) board_.write_interfaces(mac);
    write_text(board_.path("/opt/sshpass_arm64"), "#!/bin/sh\nexit 255\n", 0755);
    write_text(tools_ / "ssh", "#!/bin/sh\nexit 255\n", 0755);
    write_text(tools_ / "scp", "#!/bin/sh\nexit 1\n", 0755);
  }

  SimBoard& board() { return board_; }
  std::string interfaces_path() const { return board_.path("/etc/network/interfaces"); }

  // The environment of a run against redis on port.
  std::map<std::string, std::string> env(int port) const {
    const char* path = std::getenv("PATH");
    return {{"PROV_BOARD_ROOT", board_.root()},
            {"REDIS_HOST", "127.0.0.1"},
            {"REDIS_PORT", std::to_string(port)},
            {"PATH", tools_.path() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
  }

 private:
  SimBoard board_;
  TempDir tools_;
};

// An audit record as MappingClient::audit_log builds it.
inline bool is_audit_record(const std::string& record, const std::string& batch, const std::string& mac,
                            const std::string& note) {
  const std::regex re("ts_cn=\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} batch=" + batch + " mac=" + mac +
                      " note=" + note);
  return std::regex_match(record, re);
}

}  // namespace provtest::e2e
