// Under systemd both standard streams of a program go to one pipe, the journal. Each
// program run that way must show its lines in the order of its flow: a label and the
// lookup it caused before the lookup's diagnostics, a refused scan's text before the
// refusal.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "provisioner_e2e.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using provtest::appear_in_order;
using provtest::Process;
using provtest::RunOptions;
using provtest::e2e::Station;

struct OrderCase {
  const char* program;
  std::vector<std::string> args;  // empty: interactive, the scans on standard input
  std::string stdin_text;
  std::vector<std::string> in_order;  // pieces of the one stream, in this order
  std::string last;                   // the piece that ends the run (for an endless one)
};

void PrintTo(const OrderCase& c, std::ostream* os) {
  *os << c.program;
}

std::vector<OrderCase> cases() {
  // The lookup goes to a port nobody listens on: refused at once.
  const std::vector<std::string> one_shot = {"Example: ",
                                             "扫码原始内容: batch=B123\n",
                                             "识别到批次号: B123，正在查询Redis...\n",
                                             "[redis] connect host=127.0.0.1",
                                             "[redis] connect error: ",
                                             "Redis未查询到该批次对应MAC或连接失败，且扫码内容不含显式MAC"};
  return {
      {"macprov", {"batch=B123"}, "", one_shot, ""},
      {"macprov-basic-a", {"batch=B123"}, "", one_shot, ""},
      {"macprov-basic-b", {"batch=B123"}, "", one_shot, ""},
      {"macprov-basic-c", {"batch=B123"}, "", one_shot, ""},
      {"secretprov",
       {},
       "hello\nbatch=B123\n",
       {"当前MAC地址: 90:A9:F7:30:00:00\n", "MAC地址为默认值，开始快速闪烁黄灯\n", "扫码原始内容: hello\n",
        "未识别到批次号，请重新扫码...\n", "扫码原始内容: batch=B123\n", "识别到批次号: B123\n",
        "[redis] connect host=127.0.0.1", "Redis查询失败，请重试...\n"},
       "Redis查询失败，请重试...\n"},
  };
}

class OutputOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(OutputOrder, BothStreamsOnOnePipeShowTheLinesInTheOrderOfTheFlow) {
  PROV_REQUIRE_PATH_SEAM();
  const OrderCase& c = GetParam();
  Station station;
  RunOptions o;
  o.args = c.args;
  o.env = station.env(provtest::free_port());
  o.env["SCANNER_FORCE_STDIN"] = "1";
  o.one_pipe = true;
  if (!c.stdin_text.empty()) o.stdin_text = c.stdin_text;
  if (!c.last.empty()) o.stdin_pipe = true;  // secretprov asks again at end of input
  Process p(provtest::program_path(c.program), o);
  provtest::RunResult r;
  if (c.last.empty()) {
    r = p.wait(30s);
    ASSERT_FALSE(r.timed_out) << r.out;
  } else {
    ASSERT_TRUE(p.wait_for_output(c.last, 30s)) << p.out_so_far();
    r = p.kill_and_wait();
  }
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(appear_in_order(r.out, c.in_order));
}

INSTANTIATE_TEST_SUITE_P(Programs, OutputOrder, ::testing::ValuesIn(cases()), [](const auto& tp) {
  std::string name = tp.param.program;
  for (char& ch : name) {
    if (ch == '-') ch = '_';
  }
  return name;
});

}  // namespace
