// The package sync's command lines and routines, against stand-ins for sshpass, ssh and scp
// that log their argument vectors and environment and then act locally: ssh runs the
// remote command with the local shell, scp copies with a shell glob. So the words each
// tool receives are what is checked.
// (The real sshpass, ssh and scp against a real sshd: tests/e2e/package_sync_test.cpp.)
#include "package_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "package_sync.h"
#include "platform/status_led.h"
#include "test_support.h"

namespace {

using provtest::read_file;
using provtest::write_text;

constexpr const char kAbcMd5[] = "900150983cd24fb0d6963f7d28e17f72";  // md5 of "abc"

// One tool start, as read back from the log. args leaves out the program's own name.
struct ToolRun {
  std::string prog;
  std::vector<std::string> args;
  std::string sshpass_env;  // "<unset>" when the variable was not set
};

// A directory of stand-in tools, first on PATH, and a "server" directory they act on.
class FakeTools {
 public:
  FakeTools() : path_env_("PATH", dir_.path() + "/bin:" + old_path()) {
    const std::string log =
        "d='" + dir_.path() + "'\n" +
        "{ echo \"PROG=$(basename \"$0\")\"; for a in \"$@\"; do printf 'ARG=%s\\n' \"$a\"; done;"
        " printf 'ENV=%s\\n' \"${SSHPASS-<unset>}\"; echo END; } >> \"$d/log\"\n";
    write_text(dir_ / "bin/sshpass", "#!/bin/sh\n" + log + "[ \"$1\" = -e ] || exit 3\nshift\nexec \"$@\"\n",
               0755);
    write_text(dir_ / "bin/ssh",
               "#!/bin/sh\n" + log +
                   "if [ -f \"$d/ssh_output\" ]; then cat \"$d/ssh_output\"; exit 0; fi\n"
                   "for last; do :; done\nexec sh -c \"$last\"\n",
               0755);
    // The source's path after its last ':' is globbed by this shell, as scp does on the
    // server: dot files are left out, an empty directory makes cp fail.
    write_text(dir_ / "bin/scp",
               "#!/bin/sh\n" + log +
                   "[ -f \"$d/scp_fails\" ] && exit 1\n"
                   "n=$#; i=0; for a; do i=$((i+1)); [ $i -eq $((n-1)) ] && src=$a; last=$a; done\n"
                   // A copy cut short: the package file begun, then the process gone.
                   "if [ -f \"$d/scp_cuts\" ]; then printf rel > \"$last/Nimbet3.QIB.dll\"; kill -9 $$; fi\n"
                   "exec cp -r ${src##*:} \"$last\"\n",
               0755);
    provtest::make_dirs(dir_ / "server/update");
    provtest::make_dirs(dir_ / "board/app");
    write_text(dir_ / "known_hosts", "127.0.0.1 ssh-ed25519 AAAA\n");
  }

  std::string path(const std::string& rel) const { return dir_ / rel; }
  // References, so that c_str() stays valid for as long as the tools live.
  const std::string& sshpass() const { return sshpass_; }
  const std::string& known_hosts() const { return known_hosts_; }
  const std::string& update_dir() const { return update_dir_; }
  const std::string& remote_file() const { return remote_file_; }
  const std::string& local_dir() const { return local_dir_; }
  const std::string& local_file() const { return local_file_; }
  void set_ssh_output(const std::string& text) const { write_text(dir_ / "ssh_output", text); }
  void make_scp_fail() const { write_text(dir_ / "scp_fails", ""); }
  void make_scp_cut() const { write_text(dir_ / "scp_cuts", ""); }

  // Reads the log afresh at each call, in the order the tools started. The format is line-based,
  // so it relies on arguments without newlines.
  std::vector<ToolRun> runs() const {
    std::vector<ToolRun> runs;
    // No log file means that no tool ran, which gives an empty list, not an error.
    std::stringstream ss(read_file(dir_ / "log").value_or(""));
    std::string line;
    ToolRun cur;
    while (std::getline(ss, line)) {
      if (line.rfind("PROG=", 0) == 0) {
        // A PROG line starts a new run and clears the arguments of the one before.
        cur = ToolRun{line.substr(5), {}, {}};
      } else if (line.rfind("ARG=", 0) == 0) {
        cur.args.push_back(line.substr(4));
      } else if (line.rfind("ENV=", 0) == 0) {
        cur.sshpass_env = line.substr(4);
      } else if (line == "END") {
        // A run counts only once its END line is there, so a block cut short is not returned.
        runs.push_back(cur);
      }
    }
    return runs;
  }

 private:
  // Static because it is called from the constructor's initialiser list, before the object is
  // complete. It is evaluated while PATH still has its old value.
  static std::string old_path() {
    const char* p = std::getenv("PATH");
    return p != nullptr ? p : "/usr/bin:/bin";
  }
  // Must stay the first member: the PATH entry and the path strings below are initialised from it,
  // and members are initialised in order of declaration. It is also destroyed last.
  provtest::TempDir dir_;
  provtest::ScopedEnv path_env_;
  const std::string sshpass_ = dir_ / "bin/sshpass";
  const std::string known_hosts_ = dir_ / "known_hosts";
  const std::string update_dir_ = dir_ / "server/update";
  const std::string remote_file_ = dir_ / "server/update/Nimbet3.QIB.dll";
  const std::string local_dir_ = dir_ / "board/app";
  const std::string local_file_ = dir_ / "board/app/Nimbet3.QIB.dll";
};

// argv ends with a null pointer, as exec expects; the words are copied, so the result does not
// depend on cmd afterwards.
std::vector<std::string> words(const prov::CommandLine& cmd) {
  std::vector<std::string> w;
  for (const char* const* a = cmd.argv(); *a != nullptr; ++a) w.emplace_back(*a);
  return w;
}

// The buffer has the size of a whole command. The text is used for searching and for failure
// messages; words gives the exact arguments.
std::string text(const prov::CommandLine& cmd) {
  char out[prov::kCommandSize];
  cmd.copy_text(out, sizeof out);
  return out;
}

// Looks for -o directly followed by the value, so the same text elsewhere does not count. Writing
// i + 1 < size, not i < size - 1, keeps an empty list from wrapping round to a huge limit.
bool has_option(const std::vector<std::string>& args, const std::string& value) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-o" && args[i + 1] == value) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// What each tool receives, with and without a password.

struct LoginCase {
  const char* name;
  // Empty means a login by key, without sshpass.
  const char* password;
};

void PrintTo(const LoginCase& c, std::ostream* os) {
  *os << c.name;
}

class PackageToolWords : public ::testing::TestWithParam<LoginCase> {};

TEST_P(PackageToolWords, TheRemoteDigestReachesSshAsStrictWordsAndThePasswordOnlyAsEnvironment) {
  FakeTools tools;
  write_text(tools.remote_file(), "abc");
  // PackageServer holds plain pointers, so the string has to live as long as the server does.
  const std::string pw = GetParam().password;
  const prov::PackageServer server{"127.0.0.1", pw.c_str(), tools.known_hosts().c_str(),
                                   tools.sshpass().c_str()};
  char md5[prov::kMd5BufSize] = {};
  const auto io = provtest::capture_output(
      [&] { EXPECT_EQ(prov::get_remote_file_md5_from(server, tools.remote_file().c_str(), md5), 0); });
  EXPECT_STREQ(md5, kAbcMd5);
  EXPECT_EQ(io.err, "");

  const auto runs = tools.runs();
  // sshpass logs itself and then becomes ssh, so a password gives two runs with ssh last, and a
  // login by key gives one.
  ASSERT_EQ(runs.size(), pw.empty() ? 1u : 2u);
  const ToolRun& ssh = runs.back();
  ASSERT_EQ(ssh.prog, "ssh");
  if (!pw.empty()) {
    EXPECT_EQ(runs[0].prog, "sshpass");
    EXPECT_EQ(runs[0].sshpass_env, pw);
    EXPECT_EQ(runs[0].args.at(0), "-e");
  } else {
    EXPECT_EQ(ssh.sshpass_env, "<unset>");
  }
  // BatchMode turns password prompts off. That keeps a login by key from waiting for input, but it
  // would also take away the prompt that sshpass answers, so it must be absent when there is a
  // password.
  EXPECT_EQ(has_option(ssh.args, "BatchMode=yes"), pw.empty());
  EXPECT_TRUE(has_option(ssh.args, "StrictHostKeyChecking=yes"));
  EXPECT_TRUE(has_option(ssh.args, "UserKnownHostsFile=" + tools.known_hosts()));
  // With the system-wide list pointed at /dev/null, only the configured known_hosts file can vouch
  // for the server.
  EXPECT_TRUE(has_option(ssh.args, "GlobalKnownHostsFile=/dev/null"));
  EXPECT_TRUE(has_option(ssh.args, "ConnectTimeout=10"));
  EXPECT_TRUE(has_option(ssh.args, "ServerAliveInterval=5"));
  EXPECT_TRUE(has_option(ssh.args, "ServerAliveCountMax=3"));
  ASSERT_GE(ssh.args.size(), 2u);
  EXPECT_EQ(ssh.args[ssh.args.size() - 2], "root@127.0.0.1");
  // The path is quoted for the server's shell. md5sum's errors are dropped there and cut keeps the
  // digest alone, so a missing file comes back as an empty answer.
  EXPECT_EQ(ssh.args.back(), "md5sum '" + tools.remote_file() + "' 2>/dev/null | cut -d' ' -f1");
  for (const auto& run : runs) {
    for (const auto& a : run.args) {
      // An empty password would be found in each argument at position 0, so the search makes sense
      // only when there is one.
      if (!pw.empty()) {
        EXPECT_EQ(a.find(pw), std::string::npos) << run.prog << " argument " << a;
      }
    }
  }
}

TEST_P(PackageToolWords, TheCopyTakesEveryVisibleEntryIntoTheBoardDirectoryWithTheSameRules) {
  FakeTools tools;
  write_text(tools.remote_file(), "new");
  write_text(tools.update_dir() + "/lib/part.bin", "part");
  write_text(tools.update_dir() + "/.hidden", "secret");
  write_text(tools.local_dir() + "/local-only.cfg", "keep");
  const std::string pw = GetParam().password;
  const prov::PackageServer server{"127.0.0.1", pw.c_str(), tools.known_hosts().c_str(),
                                   tools.sshpass().c_str()};
  const auto io = provtest::capture_output([&] {
    EXPECT_EQ(prov::copy_remote_directory_to(server, tools.update_dir().c_str(), tools.local_dir().c_str()),
              0);
  });
  EXPECT_EQ(io.out, "正在复制远程目录: 127.0.0.1:" + tools.update_dir() + " -> " + tools.local_dir() +
                        "\n远程目录复制完成\n正在同步文件系统...\n文件系统同步完成\n");
  EXPECT_EQ(read_file(tools.local_file()), "new");
  EXPECT_EQ(read_file(tools.local_dir() + "/lib/part.bin"), "part");
  EXPECT_FALSE(provtest::exists(tools.local_dir() + "/.hidden"));
  EXPECT_EQ(read_file(tools.local_dir() + "/local-only.cfg"), "keep");

  const auto runs = tools.runs();
  ASSERT_FALSE(runs.empty());
  const ToolRun& scp = runs.back();
  ASSERT_EQ(scp.prog, "scp");
  EXPECT_EQ(scp.args.at(0), "-r");
  EXPECT_EQ(has_option(scp.args, "BatchMode=yes"), pw.empty());
  EXPECT_TRUE(has_option(scp.args, "StrictHostKeyChecking=yes"));
  EXPECT_TRUE(has_option(scp.args, "UserKnownHostsFile=" + tools.known_hosts()));
  EXPECT_TRUE(has_option(scp.args, "GlobalKnownHostsFile=/dev/null"));
  EXPECT_TRUE(has_option(scp.args, "ConnectTimeout=10"));
  EXPECT_TRUE(has_option(scp.args, "ServerAliveInterval=5"));
  EXPECT_TRUE(has_option(scp.args, "ServerAliveCountMax=3"));
  ASSERT_GE(scp.args.size(), 2u);
  EXPECT_EQ(scp.args[scp.args.size() - 2], "root@127.0.0.1:" + tools.update_dir() + "/*");
  EXPECT_EQ(scp.args.back(), tools.local_dir() + "/.incoming/") << "the copy lands in the staging folder";
  EXPECT_FALSE(provtest::exists(tools.local_dir() + "/.incoming"));
  if (!pw.empty()) {
    EXPECT_EQ(runs[0].sshpass_env, pw);
  }
}

// The password holds a blank, both kinds of quote, a dollar sign and a semicolon. Had a shell read
// it on the way, the value found in SSHPASS would no longer be equal to it.
INSTANTIATE_TEST_SUITE_P(Logins, PackageToolWords,
                         ::testing::Values(LoginCase{"WithPassword", "pw 'q\" $HOME;x"},
                                           LoginCase{"KeyBased", ""}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PackageCommand, AnIpv6ServerIsBracketedForScpOnly) {
  const prov::PackageServer server{"fd00::5", "", "/etc/kh", "/opt/sshpass_arm64"};
  prov::CommandLine cmd;
  ASSERT_EQ(prov::compose_copy_command(server, "/opt/qib_update", "/root/tessarin", &cmd),
            prov::CommandError::none);
  // scp ends the host at the first colon, so an IPv6 address needs brackets there; ssh takes the
  // bare address. The login is the last word but one in both commands.
  EXPECT_EQ(words(cmd).end()[-2], "root@[fd00::5]:/opt/qib_update/*") << text(cmd);
  // The same CommandLine is used again: composing replaces the earlier words.
  ASSERT_EQ(prov::compose_remote_md5_command(server, "/opt/f", &cmd), prov::CommandError::none);
  EXPECT_EQ(words(cmd).end()[-2], "root@fd00::5") << text(cmd);
}

TEST(PackageCommand, ALocalPathWithShellCharactersStaysOneWord) {
  FakeTools tools;
  // The name holds a blank, a quote, a command substitution and backticks. If a shell split or
  // expanded it, md5sum would look for another file and no digest would come back.
  const std::string odd_dir = tools.path("it's $(here) `x`");
  write_text(odd_dir + "/Nimbet3.QIB.dll", "abc");
  char md5[prov::kMd5BufSize] = {};
  const auto io = provtest::capture_output(
      [&] { EXPECT_EQ(prov::calculate_file_md5_of((odd_dir + "/Nimbet3.QIB.dll").c_str(), md5), 0); });
  EXPECT_STREQ(md5, kAbcMd5);
  EXPECT_EQ(io.err, "");
}

// ---------------------------------------------------------------------------------------
// Settings that must never reach a shell.

struct RefusalCase {
  // One bad setting per case. Both composers and both routines are given the same values and must
  // give the same reason.
  const char* name;
  std::string host;
  std::string known_hosts;
  std::string remote;  // remote file and remote directory
  prov::CommandError expected;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class PackageRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(PackageRefusal, RunsNothingAndSaysWhy) {
  const RefusalCase& c = GetParam();
  FakeTools tools;
  const prov::PackageServer server{c.host.c_str(), "pw", c.known_hosts.c_str(), tools.sshpass().c_str()};
  prov::CommandLine cmd;
  // A refusal must leave no words behind, so that a caller who overlooks the error has nothing to
  // run.
  EXPECT_EQ(prov::compose_remote_md5_command(server, c.remote.c_str(), &cmd), c.expected);
  EXPECT_EQ(cmd.words(), 0u);
  EXPECT_EQ(prov::compose_copy_command(server, c.remote.c_str(), "/root/tessarin", &cmd), c.expected);
  EXPECT_EQ(cmd.words(), 0u);

  char md5[prov::kMd5BufSize] = {};
  // The routine prints the reason first and its own line after it; the copy below prints the
  // reason alone.
  const auto digest = provtest::capture_output(
      [&] { EXPECT_EQ(prov::get_remote_file_md5_from(server, c.remote.c_str(), md5), -1); });
  EXPECT_EQ(digest.err,
            std::string(prov::command_error_message(c.expected)) + "无法执行SSH命令获取远程文件MD5\n");
  const auto copy = provtest::capture_output([&] {
    EXPECT_EQ(prov::copy_remote_directory_to(server, c.remote.c_str(), tools.local_dir().c_str()), -1);
  });
  // The command is composed before the copy is announced, so a refused one leaves stdout empty.
  EXPECT_EQ(copy.out, "");
  EXPECT_EQ(copy.err, prov::command_error_message(c.expected));
  // Covers both routines: not even sshpass was started.
  EXPECT_TRUE(tools.runs().empty());
}

// 452 characters of letters and slashes, starting with a slash: the value passes the character
// rules, so only the command's length can refuse it.
const std::string kLongPath = "/" + std::string(300, 'k') + "/" + std::string(150, 'h');

// Each value would change meaning on its way. ssh reads a host with a leading dash as an option,
// splits a known_hosts setting at blanks and expands its percent tokens and tilde; a shell acts on
// semicolons, stars and quotes. Such values are refused, not escaped.
INSTANTIATE_TEST_SUITE_P(Settings, PackageRefusal,
                         ::testing::Values(RefusalCase{"EmptyKnownHosts", "127.0.0.1", "", "/opt/qib_update",
                                                       prov::CommandError::no_known_hosts},
                                           RefusalCase{"HostWithABlank", "127.0.0.1 -oProxyCommand=x",
                                                       "/etc/kh", "/opt/qib_update",
                                                       prov::CommandError::unsafe_value},
                                           RefusalCase{"HostLikeAnOption", "-oProxyCommand=touch", "/etc/kh",
                                                       "/opt/qib_update", prov::CommandError::unsafe_value},
                                           RefusalCase{"HostWithASemicolon", "h;reboot", "/etc/kh",
                                                       "/opt/qib_update", prov::CommandError::unsafe_value},
                                           RefusalCase{"EmptyHost", "", "/etc/kh", "/opt/qib_update",
                                                       prov::CommandError::unsafe_value},
                                           RefusalCase{"KnownHostsWithAToken", "127.0.0.1", "/etc/%u/kh",
                                                       "/opt/qib_update", prov::CommandError::unsafe_value},
                                           RefusalCase{"KnownHostsWithABlank", "127.0.0.1", "/etc/k h",
                                                       "/opt/qib_update", prov::CommandError::unsafe_value},
                                           RefusalCase{"RelativeKnownHosts", "127.0.0.1", "~/kh",
                                                       "/opt/qib_update", prov::CommandError::unsafe_value},
                                           RefusalCase{"RemotePathWithAGlob", "127.0.0.1", "/etc/kh",
                                                       "/opt/*", prov::CommandError::unsafe_value},
                                           RefusalCase{"RemotePathWithAQuote", "127.0.0.1", "/etc/kh",
                                                       "/opt/x';reboot;'", prov::CommandError::unsafe_value},
                                           RefusalCase{"CommandOverItsBuffer", "127.0.0.1", kLongPath,
                                                       "/opt/qib_update", prov::CommandError::too_long}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PackageCommand, AnEmptyPasswordUsesNoSshpassAndNoEnvironment) {
  const prov::PackageServer server{"10.0.0.2", "", "/etc/kh", "/opt/sshpass_arm64"};
  char env[prov::kPasswordEnvSize];
  // False means that there is no variable to pass on, and env is then not used.
  EXPECT_FALSE(prov::compose_password_env(server, env, sizeof env));
  prov::CommandLine cmd;
  ASSERT_EQ(prov::compose_remote_md5_command(server, "/opt/f", &cmd), prov::CommandError::none);
  EXPECT_EQ(text(cmd).find("sshpass"), std::string::npos) << text(cmd);
  // ssh is the very first word, with BatchMode as its first option: no sshpass path stands before
  // it.
  EXPECT_EQ(text(cmd).rfind("ssh -o BatchMode=yes ", 0), 0u) << text(cmd);
}

// ---------------------------------------------------------------------------------------
// The digest acceptance rule, through the routines.

struct DigestCase {
  // The name becomes part of the test's name, so it holds letters only.
  const char* name;
  std::string output;  // the first output line the server side prints
  int result;
  std::string md5;  // expected in the buffer on success
  std::string err;
};

void PrintTo(const DigestCase& c, std::ostream* os) {
  *os << c.name;
}

class RemoteDigest : public ::testing::TestWithParam<DigestCase> {};

TEST_P(RemoteDigest, AcceptsExactlyThirtyTwoCharactersAfterOneNewline) {
  const DigestCase& c = GetParam();
  FakeTools tools;
  // The answer is fixed here, so neither the remote path nor a real digest plays a part; only the
  // length rule is tested.
  tools.set_ssh_output(c.output);
  const prov::PackageServer server{"127.0.0.1", "pw", tools.known_hosts().c_str(), tools.sshpass().c_str()};
  char md5[prov::kMd5BufSize] = {};
  int rc = 0;
  const auto io = provtest::capture_output(
      [&] { rc = prov::get_remote_file_md5_from(server, "/opt/qib_update/Nimbet3.QIB.dll", md5); });
  EXPECT_EQ(rc, c.result);
  EXPECT_EQ(io.err, c.err);
  // The buffer is compared only after success; a failure is judged by its return value and
  // message.
  if (c.result == 0) {
    EXPECT_EQ(md5, c.md5);
  }
}

// Exactly the length of an MD5 digest in hex. The rule is about length, so the rejected cases
// differ from this only in their count of characters.
const std::string k32(32, 'a');

// One newline is removed and 32 characters must remain. The text k32 with CR LF leaves 33, because
// the carriage return counts, and is refused. Only the first line is read, so "more" is ignored. A
// line of 80 characters is cut to 63 before it is judged, and the message shows those 63.
INSTANTIATE_TEST_SUITE_P(Outputs, RemoteDigest,
                         ::testing::Values(DigestCase{"WithNewline", k32 + "\nmore\n", 0, k32, ""},
                                           DigestCase{"WithoutNewline", k32, 0, k32, ""},
                                           DigestCase{"ThirtyOne", std::string(31, 'b') + "\n", -1, "",
                                                      "远程文件MD5格式无效: " + std::string(31, 'b') + "\n"},
                                           DigestCase{"ThirtyThree", std::string(33, 'c') + "\n", -1, "",
                                                      "远程文件MD5格式无效: " + std::string(33, 'c') + "\n"},
                                           DigestCase{"CarriageReturn", k32 + "\r\n", -1, "",
                                                      "远程文件MD5格式无效: " + k32 + "\r\n"},
                                           DigestCase{"LongLineCutAt63", std::string(80, 'd') + "\n", -1, "",
                                                      "远程文件MD5格式无效: " + std::string(63, 'd') + "\n"},
                                           DigestCase{"NothingPrinted", "", -1, "",
                                                      "无法读取远程文件MD5值\n"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The local package is never written here, so md5sum prints no digest. The message names the path,
// unlike the one for the remote file.
TEST(LocalDigest, AMissingFileCannotBeRead) {
  FakeTools tools;
  char md5[prov::kMd5BufSize] = {};
  const auto io = provtest::capture_output(
      [&] { EXPECT_EQ(prov::calculate_file_md5_of(tools.local_file().c_str(), md5), -1); });
  EXPECT_EQ(io.err, "无法读取文件MD5值: " + tools.local_file() + "\n");
}

TEST(Copy, AFailingCopyShowsTheWaitStatus) {
  FakeTools tools;
  tools.make_scp_fail();
  const prov::PackageServer server{"127.0.0.1", "pw", tools.known_hosts().c_str(), tools.sshpass().c_str()};
  const auto io = provtest::capture_output([&] {
    EXPECT_EQ(prov::copy_remote_directory_to(server, tools.update_dir().c_str(), tools.local_dir().c_str()),
              -1);
  });
  // The raw wait status is printed: exit status 1 sits in the high byte, and 1 times 256 is 256.
  EXPECT_EQ(io.err, "复制远程目录失败，返回码: 256\n");
  // After the failure neither the completion line nor the sync lines appear.
  EXPECT_EQ(io.out, "正在复制远程目录: 127.0.0.1:" + tools.update_dir() + " -> " + tools.local_dir() + "\n");
}

// The copy is staged and renamed into place: a copy cut short leaves the old files whole,
// and a completed one replaces each file by a new one instead of writing into the old.
TEST(Copy, ACopyCutShortLeavesTheOldFilesWhole) {
  FakeTools tools;
  write_text(tools.remote_file(), "release 2");
  write_text(tools.local_file(), "release 1");
  tools.make_scp_cut();
  const prov::PackageServer server{"127.0.0.1", "", tools.known_hosts().c_str(), tools.sshpass().c_str()};
  const auto io = provtest::capture_output([&] {
    EXPECT_EQ(prov::copy_remote_directory_to(server, tools.update_dir().c_str(), tools.local_dir().c_str()),
              -1);
  });
  EXPECT_EQ(io.err, "复制远程目录失败，返回码: 9\n");
  EXPECT_EQ(read_file(tools.local_file()), "release 1");
  EXPECT_FALSE(provtest::exists(tools.local_dir() + "/.incoming"));
}

TEST(Copy, ACompletedCopyNeverWritesIntoAnOldFileNorInstallsALeftover) {
  FakeTools tools;
  write_text(tools.remote_file(), "release 2");
  write_text(tools.local_file(), "release 1");
  const std::string second_name = tools.path("old-package");
  ASSERT_EQ(::link(tools.local_file().c_str(), second_name.c_str()), 0);
  // What a copy cut by a power cut left in the staging folder.
  write_text(tools.local_dir() + "/.incoming/stale.bin", "st");
  const prov::PackageServer server{"127.0.0.1", "", tools.known_hosts().c_str(), tools.sshpass().c_str()};
  const auto io = provtest::capture_output([&] {
    EXPECT_EQ(prov::copy_remote_directory_to(server, tools.update_dir().c_str(), tools.local_dir().c_str()),
              0);
  });
  EXPECT_EQ(io.err, "");
  EXPECT_EQ(read_file(tools.local_file()), "release 2");
  EXPECT_EQ(read_file(second_name), "release 1") << "the old file was written in place";
  EXPECT_FALSE(provtest::exists(tools.local_dir() + "/stale.bin"));
  EXPECT_FALSE(provtest::exists(tools.local_dir() + "/.incoming"));
}

// With nothing to match, the shell leaves the star as it is, and cp fails with status 1 on a file
// of that name.
TEST(Copy, AnEmptyServerDirectoryFails) {
  FakeTools tools;
  const prov::PackageServer server{"127.0.0.1", "", tools.known_hosts().c_str(), tools.sshpass().c_str()};
  const auto io = provtest::capture_output([&] {
    EXPECT_EQ(prov::copy_remote_directory_to(server, tools.update_dir().c_str(), tools.local_dir().c_str()),
              -1);
  });
  // Searched for, not compared, because cp can write its own complaint to the same stream.
  EXPECT_NE(io.err.find("复制远程目录失败，返回码: 256\n"), std::string::npos) << io.err;
}

// These forms take a build profile in place of a server. A null pointer gives -1 before anything
// is run or printed.
TEST(Copy, NullArgumentsFailSilently) {
  char* none = nullptr;
  const auto io = provtest::capture_output([&] {
    EXPECT_EQ(prov::copy_remote_directory(prov::kProfileFull, nullptr), -1);
    EXPECT_EQ(prov::get_remote_file_md5(prov::kProfileFull, none), -1);
    EXPECT_EQ(prov::calculate_file_md5(prov::kProfileFull, none), -1);
  });
  EXPECT_EQ(io.out + io.err, "");
}

// ---------------------------------------------------------------------------------------
// The two routines built on them, with the LED of a simulated board.

class PackageCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    PROV_REQUIRE_PATH_SEAM();
    // The GPIO behind the status LED in these tests. Its value reads as empty until something
    // writes it, which shows whether the LED was used at all.
    board_.add_gpio(113);
  }
  // A failed copy leaves the LED blinking on purpose, and that must end before the simulated board
  // goes away.
  void TearDown() override { led_.stop_blink(); }

  // The returned struct holds pointers into password_ and tools_, so the password is kept in a
  // member. A second call in the same test would change the text behind the first result.
  prov::PackageSyncPaths paths(const std::string& password) {
    password_ = password;
    return {{"127.0.0.1", password_.c_str(), tools_.known_hosts().c_str(), tools_.sshpass().c_str()},
            tools_.remote_file().c_str(),
            tools_.update_dir().c_str(),
            tools_.local_file().c_str(),
            tools_.local_dir().c_str()};
  }

  // The order counts: root_ takes its value from board_, and led_ is built only once
  // PROV_BOARD_ROOT points at the simulated board.
  provtest::SimBoard board_;
  provtest::ScopedEnv root_{"PROV_BOARD_ROOT", board_.root()};
  FakeTools tools_;
  std::string password_;
  prov::StatusLed led_{prov::kProfileFull};
};

TEST_F(PackageCheck, EqualDigestsCopyNothingAndLeaveTheLedAlone) {
  write_text(tools_.remote_file(), "abc");
  write_text(tools_.local_file(), "abc");
  // Present on the server only: it would turn up in the board's directory if a copy had run.
  write_text(tools_.update_dir() + "/extra", "x");
  const auto p = paths("pw");
  const auto io = provtest::capture_output([&] { EXPECT_EQ(prov::check_and_update_package(p, led_), 0); });
  EXPECT_EQ(io.out, std::string("开始检查Nimbet3.QIB.dll文件...\n远程文件MD5: ") + kAbcMd5 +
                        "\n本地文件MD5: " + kAbcMd5 + "\n文件MD5相同，无需更新\n");
  EXPECT_EQ(io.err, "");
  EXPECT_FALSE(provtest::exists(tools_.local_dir() + "/extra"));
  // Empty means never written: neither a blink nor a steady state was set.
  EXPECT_EQ(board_.gpio_value(113), "");
}

// A local digest that cannot be read is no failure but a reason to copy. After the copy the local
// digest is taken again and compared with the remote one, which gives the closing line.
TEST_F(PackageCheck, AMissingLocalPackageForcesTheCopyAndVerifiesIt) {
  write_text(tools_.remote_file(), "abc");
  const auto p = paths("");
  const auto io = provtest::capture_output([&] { EXPECT_EQ(prov::check_and_update_package(p, led_), 0); });
  EXPECT_EQ(io.err,
            "无法读取文件MD5值: " + tools_.local_file() + "\n本地文件不存在或无法读取，将进行强制更新\n");
  EXPECT_EQ(io.out,
            std::string("开始检查Nimbet3.QIB.dll文件...\n远程文件MD5: ") + kAbcMd5 +
                "\n文件MD5不同，开始强制覆盖更新...\n正在复制远程目录: 127.0.0.1:" + tools_.update_dir() +
                " -> " + tools_.local_dir() +
                "\n远程目录复制完成\n正在同步文件系统...\n文件系统同步完成\n文件更新成功，MD5验证通过\n");
  EXPECT_EQ(read_file(tools_.local_file()), "abc");
  // The blink that runs during the copy ends in a steady light.
  EXPECT_EQ(board_.gpio_value(113), "1");
  EXPECT_FALSE(led_.blinking());
}

TEST_F(PackageCheck, ACopyThatDoesNotMatchTheRemoteDigestIsOnlyWarnedAbout) {
  write_text(tools_.remote_file(), "not what the digest says");
  write_text(tools_.local_file(), "old");
  // The answer names the digest of "abc" while the file on the server holds other text, so the
  // copy succeeds but its check cannot match. The result is still 0, with a warning.
  tools_.set_ssh_output(std::string(kAbcMd5) + "\n");
  const auto p = paths("pw");
  const auto io = provtest::capture_output([&] { EXPECT_EQ(prov::check_and_update_package(p, led_), 0); });
  EXPECT_EQ(io.err, "警告：更新后文件MD5不匹配\n");
  EXPECT_EQ(board_.gpio_value(113), "1");
}

TEST_F(PackageCheck, AFailedCopyLeavesTheFastBlinkForTheCallersNextSteadyWrite) {
  write_text(tools_.remote_file(), "abc");
  tools_.make_scp_fail();
  const auto p = paths("pw");
  const auto io = provtest::capture_output([&] { EXPECT_EQ(prov::check_and_update_package(p, led_), -1); });
  EXPECT_EQ(io.err,
            "无法读取文件MD5值: " + tools_.local_file() +
                "\n本地文件不存在或无法读取，将进行强制更新\n复制远程目录失败，返回码: 256\n更新失败\n");
  // Unlike the upgrade check, this routine returns with the blink still running; the caller has to
  // write a steady state or stop it.
  EXPECT_TRUE(led_.blinking());
}

TEST_F(PackageCheck, AnUnreadableRemoteDigestStopsBeforeAnyCopy) {
  write_text(tools_.local_file(), "abc");
  // With the package missing, the server's md5sum prints nothing, as its error output is
  // discarded. Without a digest to compare, the routine returns -1 before the local file is even
  // read.
  write_text(tools_.update_dir() + "/extra", "x");  // no package file on the server
  const auto p = paths("pw");
  const auto io = provtest::capture_output([&] { EXPECT_EQ(prov::check_and_update_package(p, led_), -1); });
  EXPECT_EQ(io.out, "开始检查Nimbet3.QIB.dll文件...\n");
  EXPECT_EQ(io.err, "无法读取远程文件MD5值\n获取远程文件MD5失败\n");
  EXPECT_FALSE(provtest::exists(tools_.local_dir() + "/extra"));
  // The LED is not touched before a copy is due.
  EXPECT_EQ(board_.gpio_value(113), "");
}

// check_program_upgrade returns nothing, so its printed lines, and the LED, are all there is to
// judge it by. The second digest in the output is that of the text "old".
TEST_F(PackageCheck, TheUpgradeCheckCopiesAndCompletes) {
  write_text(tools_.remote_file(), "abc");
  write_text(tools_.local_file(), "old");
  const auto p = paths("pw");
  const auto io = provtest::capture_output([&] { prov::check_program_upgrade(p, led_); });
  EXPECT_EQ(io.out, std::string("检查程序是否需要升级...\n远程程序MD5: ") + kAbcMd5 +
                        "\n本地程序MD5: 149603e6c03516362a8da23f624db945\n发现程序更新，开始复制远程目录...\n"
                        "正在复制远程目录: 127.0.0.1:" +
                        tools_.update_dir() + " -> " + tools_.local_dir() +
                        "\n远程目录复制完成\n正在同步文件系统..."
                        "\n文件系统同步完成\n程序升级成功，MD5验证通过\n程序升级完成\n");
  EXPECT_EQ(io.err, "");
  EXPECT_EQ(board_.gpio_value(113), "1");
}

TEST_F(PackageCheck, AFailedUpgradeStopsItsBlink) {
  write_text(tools_.remote_file(), "abc");
  tools_.make_scp_fail();
  const auto p = paths("pw");
  const auto io = provtest::capture_output([&] { prov::check_program_upgrade(p, led_); });
  EXPECT_EQ(io.err, "无法读取文件MD5值: " + tools_.local_file() +
                        "\n本地程序文件不存在或无法读取，将进行程序更新\n复制远程目录失败，返回码: 256\n"
                        "程序升级失败\n程序升级检查失败\n");
  // This routine clears up after itself: the blink is stopped and the LED is left off, where
  // check_and_update_package leaves it blinking.
  EXPECT_FALSE(led_.blinking());
  EXPECT_EQ(board_.gpio_value(113), "0");
}

// Neither side has a package. The check ends at the missing remote digest: no local digest is
// taken, and the line for a failed upgrade check does not appear.
TEST_F(PackageCheck, TheUpgradeCheckSkipsWithoutARemoteDigest) {
  const auto p = paths("pw");
  const auto io = provtest::capture_output([&] { prov::check_program_upgrade(p, led_); });
  EXPECT_EQ(io.out, "检查程序是否需要升级...\n");
  EXPECT_EQ(io.err, "无法读取远程文件MD5值\n获取远程程序文件MD5失败，跳过升级检查\n");
}

}  // namespace
