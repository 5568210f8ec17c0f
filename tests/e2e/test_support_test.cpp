// The test helpers themselves, where a fault would make other suites pass or fail for the
// wrong reason: the environment that RedisEnv restores, and the child that Process and
// RedisServer start, which must not allocate between fork and exec (the test binaries have
// threads running: a malloc lock held by one of them at the fork is never released in the
// child, which then hangs).
#include "test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <optional>
#include <string>

namespace {

// The process that ran the static initialisers (0 until then); any other process that
// allocates here is a child between fork and exec.
const pid_t kTestProcess = ::getpid();
constexpr int kAllocatedInChild = 97;

void* checked_alloc(std::size_t n) {
  if (kTestProcess != 0 && ::getpid() != kTestProcess) ::_exit(kAllocatedInChild);
  void* p = std::malloc(n != 0 ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) {
  return checked_alloc(n);
}
void* operator new[](std::size_t n) {
  return checked_alloc(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t /*n*/) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t /*n*/) noexcept {
  std::free(p);
}

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

TEST(RedisEnv, PutsBackEveryVariableAsItWasBeforeTheSuite) {
  const provtest::ScopedEnv host("REDIS_HOST", "before-the-suite");
  const provtest::ScopedEnv db("REDIS_DB", "3");
  const provtest::ScopedEnv port("REDIS_PORT", std::nullopt);
  {
    provtest::RedisEnv redis_env;
    EXPECT_EQ(env("REDIS_HOST"), std::nullopt);
    redis_env.set("REDIS_HOST", "inside");
    redis_env.set("REDIS_PORT", "6390");
    redis_env.set("REDIS_DB", "4");
    redis_env.set("REDIS_DB", "5");
    EXPECT_EQ(env("REDIS_DB"), "5");
  }
  EXPECT_EQ(env("REDIS_HOST"), "before-the-suite");
  EXPECT_EQ(env("REDIS_DB"), "3");
  EXPECT_EQ(env("REDIS_PORT"), std::nullopt);
}

TEST(ChildProcesses, StartWithoutAllocatingBetweenForkAndExec) {
  PROV_REQUIRE_PATH_SEAM();
  provtest::SimBoard board;
  provtest::RunOptions o;
  // One-shot run with neither batch nor MAC: status 2, nothing touched.
  o.args = {"no label here"};
  o.env = {{"PROV_BOARD_ROOT", board.root()}, {"SOME_VARIABLE", "set for the child"}};
  o.stdin_text = "";
  const provtest::RunResult r = provtest::run_program(provtest::program_path("macprov-basic-a"), o);
  EXPECT_EQ(r.exit_code, 2) << (r.exit_code == kAllocatedInChild ? "the child allocated before exec" : r.err);

  provtest::RedisServer redis;
  if (redis.why_unavailable() == "redis-server is not installed") GTEST_SKIP() << redis.why_unavailable();
  EXPECT_TRUE(redis.available()) << "redis-server did not start (a child that allocated ends with status 97)";
}

}  // namespace
