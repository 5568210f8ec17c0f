// The dashboard in a real browser: headless Chromium, driven through its DevTools protocol
// (a small WebSocket client below), opens the login address of a real `provctl serve
// --listen 0.0.0.0:PORT --token-file ...` over a real redis-server, reached through
// 127.0.0.1. The DOM is read after the page's scripts ran: the chart, the findings and the
// records; a record pushed after the page loaded shows without a reload; a duplicate MAC
// shows as a finding; a mapping service stopped under it shows as a red banner with its
// cause. Screenshots are kept under the build folder (their paths are printed).
//
// Chromium is found as PROV_CHROMIUM, else as chromium or chromium-browser on PATH; the
// test skips, saying so, when there is none.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "serve_e2e.h"

namespace {

using namespace std::chrono_literals;
using serve_e2e::audit_record;
using serve_e2e::cst_stamp;
using serve_e2e::eventually;
using serve_e2e::Served;

constexpr const char kAudit[] = "mac_batch_audit_qib";

std::string find_chromium() {
  if (const char* set = std::getenv("PROV_CHROMIUM"); set != nullptr && set[0] != '\0') {
    return ::access(set, X_OK) == 0 ? set : "";
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (const char* name : {"chromium", "chromium-browser"}) {
    std::size_t start = 0;
    while (start <= dirs.size()) {
      const std::size_t end = std::min(dirs.find(':', start), dirs.size());
      const std::string candidate = dirs.substr(start, end - start) + "/" + name;
      if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
  }
  return "";
}

std::string base64_decode(const std::string& in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (const char c : in) {
    const int v = value(c);
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// One DevTools WebSocket session: text frames out (masked, as a client must), text frames
// in; a command waits for the answer with its id, keeping the events it passes.
class DevTools {
 public:
  DevTools(int port, const std::string& path) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    send_all(
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n");
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head.push_back(c);
    open_ = head.compare(0, 12, "HTTP/1.1 101") == 0;
  }
  ~DevTools() {
    if (fd_ >= 0) ::close(fd_);
  }
  DevTools(const DevTools&) = delete;
  DevTools& operator=(const DevTools&) = delete;

  bool open() const { return open_; }

  nlohmann::json call(const std::string& method, const nlohmann::json& params = nlohmann::json::object()) {
    const int id = ++last_id_;
    send_frame(nlohmann::json{{"id", id}, {"method", method}, {"params", params}}.dump());
    for (;;) {
      const std::optional<std::string> text = read_message();
      if (!text) return nlohmann::json();
      nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
      if (j.is_object() && j.value("id", -1) == id) return j;
      events_.push_back(std::move(j));
    }
  }

  // The value of a JavaScript expression in the page.
  nlohmann::json evaluate(const std::string& expression) {
    const nlohmann::json r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
    if (!r.contains("result") || !r["result"].contains("result")) return nlohmann::json();
    return r["result"]["result"].value("value", nlohmann::json());
  }

  const std::vector<nlohmann::json>& events() const { return events_; }

 private:
  void send_all(const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  void send_frame(const std::string& payload) {
    std::string f;
    f.push_back(static_cast<char>(0x81));
    const std::size_t n = payload.size();
    if (n < 126) {
      f.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(n >> 8));
      f.push_back(static_cast<char>(n & 0xFF));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    }
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < n; ++i)
      f.push_back(static_cast<char>(payload[i] ^ static_cast<char>(mask[i % 4])));
    send_all(f);
  }
  bool read_exact(std::string& out, std::size_t n) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  std::optional<std::string> read_message() {
    std::string message;
    for (;;) {
      std::string h;
      if (!read_exact(h, 2)) return std::nullopt;
      const bool fin = (h[0] & 0x80) != 0;
      const int opcode = h[0] & 0x0F;
      std::uint64_t len = static_cast<unsigned char>(h[1]) & 0x7FU;
      std::string ext;
      if (len == 126) {
        if (!read_exact(ext, 2)) return std::nullopt;
        len = (static_cast<std::uint64_t>(static_cast<unsigned char>(ext[0])) << 8) |
              static_cast<unsigned char>(ext[1]);
      } else if (len == 127) {
        if (!read_exact(ext, 8)) return std::nullopt;
        len = 0;
        for (const char c : ext) len = (len << 8) | static_cast<unsigned char>(c);
      }
      std::string payload;
      if (!read_exact(payload, static_cast<std::size_t>(len))) return std::nullopt;
      if (opcode == 0x8) return std::nullopt;        // closed
      if (opcode == 0x9 || opcode == 0xA) continue;  // ping, pong
      message += payload;
      if (fin) return message;
    }
  }

  int fd_ = -1;
  bool open_ = false;
  int last_id_ = 0;
  std::vector<nlohmann::json> events_;
};

// Keeps a screenshot of the page under the build folder and prints where.
void keep_screenshot(DevTools& dt, const std::string& name) {
  const nlohmann::json shot = dt.call("Page.captureScreenshot", {{"format", "png"}});
  ASSERT_TRUE(shot.contains("result")) << shot.dump();
  const std::string png = base64_decode(shot["result"].value("data", ""));
  ASSERT_GT(png.size(), 1000U);
  const std::string artifacts = std::string(PROV_TEST_BIN_DIR) + "/../artifacts";
  provtest::make_dirs(artifacts);
  const std::string file = artifacts + "/" + name;
  provtest::write_text(file, png);
  std::printf("dashboard screenshot: %s\n", file.c_str());
  ::testing::Test::RecordProperty("screenshot:" + name, file);
}

class ProvctlServeBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    chromium_ = find_chromium();
    if (chromium_.empty()) GTEST_SKIP() << "no chromium (set PROV_CHROMIUM or put chromium on PATH)";
    if (!redis_.available()) GTEST_SKIP() << redis_.why_unavailable();
    if (!serve_e2e::provctl_has_serve())
      GTEST_SKIP() << "this provctl is built without serve (no libmicrohttpd)";
  }

  // Starts Chromium on about:blank with its DevTools port chosen by itself; the port is
  // read from the file it writes into its profile folder.
  std::unique_ptr<DevTools> start_browser() {
    std::vector<std::string> args = {"--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-extensions",
                                     "--window-size=1280,1150",
                                     "--remote-debugging-port=0",
                                     "--user-data-dir=" + (dir_ / "chromium-profile")};
    if (::geteuid() == 0) args.emplace_back("--no-sandbox");  // Chromium refuses root otherwise
    args.emplace_back("about:blank");
    provtest::RunOptions o;
    o.args = args;
    o.timeout = 300s;
    browser_ = std::make_unique<provtest::Process>(chromium_, o);
    int port = 0;
    std::string path;
    const bool up = eventually(
        [&] {
          std::ifstream in(dir_ / "chromium-profile/DevToolsActivePort");
          return static_cast<bool>(in >> port >> path);
        },
        60s);
    if (!up) return nullptr;
    nlohmann::json pages;
    eventually(
        [&] {
          pages = serve_e2e::http_get(port, "/json/list").json();
          return pages.is_array() && !pages.empty();
        },
        30s);
    for (const auto& p : pages) {
      if (p.value("type", "") != "page") continue;
      const std::string ws = p.value("webSocketDebuggerUrl", "");
      const std::size_t at = ws.find("/devtools/");
      if (at != std::string::npos) return std::make_unique<DevTools>(port, ws.substr(at));
    }
    return nullptr;
  }

  void TearDown() override {
    if (browser_) browser_->kill_and_wait();
  }

  std::string chromium_;
  provtest::RedisServer redis_;
  provtest::TempDir dir_;
  std::unique_ptr<provtest::Process> browser_;
};

TEST_F(ProvctlServeBrowser, ThePageShowsTheChartFindingsAndRecordsAndFollowsNewRecordsLive) {
  // The history: 31 boards in the last minute, one MAC given to two batches. The mapping
  // holds every batch (the one about to be provisioned live too) and three rows to spare.
  const std::string pool = "batch_sn_mapping_qib";
  for (int i = 29; i >= 0; --i) {  // oldest first, as the boards push them
    char mac[32];
    std::snprintf(mac, sizeof mac, "02:00:00:00:01:%02X", i);
    const std::string batch = "Q2025" + std::to_string(1000 + i);
    redis_.cmd({"LPUSH", kAudit, audit_record(cst_stamp(5 + i), batch, mac)});
    redis_.cmd({"HSET", pool, batch, mac});
  }
  redis_.cmd({"LPUSH", kAudit, audit_record(cst_stamp(2), "Q20259999", "02:00:00:00:01:07", "legacy")});
  redis_.cmd({"HSET", pool, "Q20259999", "02:00:00:00:01:07", "Q2025LIVE", "02:00:00:00:01:0A"});
  redis_.cmd({"HSET", pool, "Q20258001", "02:00:00:00:02:01", "Q20258002", "02:00:00:00:02:02"});
  redis_.cmd({"SET", pool + ":Q20258003", "02:00:00:00:02:03"});
  const std::string token = "browser-test-token-5d1";
  provtest::write_text(dir_ / "token", token + "\n", 0600);

  Served s(redis_.port(), {"--listen", "0.0.0.0:0", "--token-file", dir_ / "token"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  ASSERT_TRUE(s.loaded({"Authorization: Bearer " + token}));

  std::unique_ptr<DevTools> dt = start_browser();
  ASSERT_TRUE(dt && dt->open()) << "no DevTools session with Chromium";
  dt->call("Runtime.enable");
  dt->call("Log.enable");
  // The login address as the start-up line names it, through 127.0.0.1: the redirect sets
  // the session cookie and the page's own requests then carry it.
  const std::string base = "http://127.0.0.1:" + std::to_string(s.port()) + "/";
  dt->call("Page.navigate", {{"url", base + "?token=" + token}});
  ASSERT_TRUE(
      eventually([&] { return dt->evaluate("document.body && document.body.dataset.ready") == "yes"; }, 20s))
      << "the page never loaded its data: " << dt->evaluate("document.documentElement.outerHTML").dump();
  EXPECT_EQ(dt->evaluate("location.href"), base) << "the token stays in the address bar";
  EXPECT_EQ(dt->evaluate("document.cookie"), "") << "the session cookie is HttpOnly";

  // The chart: 24 bars, this hour's as high as its count.
  EXPECT_EQ(dt->evaluate("document.querySelectorAll('#chart rect.bar').length"), 24);
  const std::string hour = cst_stamp(0).substr(11, 2);
  const nlohmann::json counted = dt->evaluate(
      "Array.from(document.querySelectorAll('#chart rect.bar')).reduce((n, r) => n + "
      "Number(r.dataset.count), 0)");
  EXPECT_EQ(counted, 31);
  EXPECT_GT(
      dt->evaluate("Number(document.querySelector('#chart rect.now').getAttribute('height'))").get<double>(),
      0.0)
      << "hour " << hour;
  EXPECT_EQ(dt->evaluate("document.getElementById('today-total').textContent"), "31");
  EXPECT_EQ(dt->evaluate("document.getElementById('rate').textContent"), "31");

  // The findings, in red at the top.
  EXPECT_EQ(dt->evaluate("document.getElementById('findings').hidden"), false);
  const std::string findings = dt->evaluate("document.getElementById('findings').textContent");
  EXPECT_NE(findings.find("MAC 02:00:00:00:01:07 recorded for batch Q20251007 and for batch Q20259999"),
            std::string::npos)
      << findings;
  EXPECT_EQ(dt->evaluate("getComputedStyle(document.getElementById('findings')).backgroundColor"),
            "rgb(218, 30, 40)");

  // The records, newest first, and the mapping.
  EXPECT_EQ(dt->evaluate("document.querySelectorAll('#records tr').length"), 31);
  EXPECT_NE(
      dt->evaluate("document.querySelector('#records tr').textContent").get<std::string>().find("Q20259999"),
      std::string::npos);
  EXPECT_EQ(dt->evaluate("document.getElementById('rows-loaded').textContent"), "35");
  EXPECT_EQ(dt->evaluate("document.getElementById('rows-used').textContent"), "31");
  EXPECT_EQ(dt->evaluate("document.getElementById('rows-left').textContent"), "4");
  // The record finding, and the mapping's own: it gives 02:00:00:00:01:07 and
  // 02:00:00:00:01:0A to two batches each, as provctl check reports.
  EXPECT_EQ(dt->evaluate("document.getElementById('findings-total').textContent"), "3");
  EXPECT_NE(findings.find("mapping-shared-mac: mapping: MAC 02:00:00:00:01:0A under two or more batches"),
            std::string::npos)
      << findings;
  EXPECT_EQ(dt->evaluate("document.getElementById('rows-shared').textContent"), "2");
  EXPECT_EQ(dt->evaluate("document.getElementById('boards-today').textContent"), "31");
  EXPECT_EQ(dt->evaluate("document.getElementById('service-state').textContent"), "reachable");
  EXPECT_EQ(dt->evaluate("document.getElementById('outage').hidden"), true);

  // A board provisioned now, with a MAC another batch already carries: it shows without a
  // reload, and so does the new finding.
  redis_.cmd({"LPUSH", kAudit, audit_record(cst_stamp(0), "Q2025LIVE", "02:00:00:00:01:0A")});
  const bool live = eventually(
      [&] {
        const nlohmann::json first = dt->evaluate("document.querySelector('#records tr').textContent");
        return first.is_string() && first.get<std::string>().find("Q2025LIVE") != std::string::npos;
      },
      5s);
  EXPECT_TRUE(live) << "a record pushed after the page loaded did not show within 5 s";
  EXPECT_TRUE(eventually(
      [&] {
        const nlohmann::json f = dt->evaluate("document.getElementById('findings').textContent");
        return f.is_string() && f.get<std::string>().find("Q2025LIVE") != std::string::npos;
      },
      5s));
  EXPECT_EQ(dt->evaluate("document.getElementById('findings-total').textContent"), "4");

  // The page broke no rule of its Content-Security-Policy.
  for (const auto& e : dt->events()) {
    EXPECT_EQ(e.dump().find("Content Security Policy"), std::string::npos) << e.dump();
  }

  keep_screenshot(*dt, "serve_dashboard.png");
}

TEST_F(ProvctlServeBrowser, AnOutageShowsABannerWithItsCauseAndGreysTheFigures) {
  // Today: batch A provisioned twice (one board, two records) and batch B once. The
  // mapping holds a row with the factory MAC and one MAC under two batches.
  const std::string pool = "batch_sn_mapping_qib";
  redis_.cmd({"LPUSH", kAudit, audit_record(cst_stamp(30), "Q2025A", "02:00:00:00:03:01")});
  redis_.cmd({"LPUSH", kAudit, audit_record(cst_stamp(20), "Q2025B", "02:00:00:00:03:02")});
  redis_.cmd({"LPUSH", kAudit, audit_record(cst_stamp(10), "Q2025A", "02:00:00:00:03:01", "legacy")});
  redis_.cmd({"HSET", pool, "Q2025A", "02:00:00:00:03:01", "Q2025B", "02:00:00:00:03:02", "Q2025DEF",
              "90:A9:F7:30:00:00", "Q2025D1", "02:00:00:00:03:09"});
  redis_.cmd({"SET", pool + ":Q2025D2", "02:00:00:00:03:09"});

  Served s(redis_.port(), {"--listen", "127.0.0.1:0", "--mapping-interval", "1"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  ASSERT_TRUE(s.loaded());
  std::unique_ptr<DevTools> dt = start_browser();
  ASSERT_TRUE(dt && dt->open()) << "no DevTools session with Chromium";
  dt->call("Runtime.enable");
  dt->call("Page.navigate", {{"url", "http://127.0.0.1:" + std::to_string(s.port()) + "/"}});
  ASSERT_TRUE(eventually(
      [&] {
        return dt->evaluate("document.body && document.body.dataset.ready") == "yes" &&
               dt->evaluate("document.getElementById('rows-problems').textContent") == "1";
      },
      20s))
      << dt->evaluate("document.documentElement.outerHTML").dump();

  // Boards are batches; the records are counted beside them.
  EXPECT_EQ(dt->evaluate("document.getElementById('boards-today').textContent"), "2");
  EXPECT_EQ(dt->evaluate("document.getElementById('today-total').textContent"), "3");
  // The mapping's own problems stand with the trail's findings.
  const std::string findings = dt->evaluate("document.getElementById('findings').textContent");
  EXPECT_NE(findings.find("mapping-value: mapping batch_sn_mapping_qib: batch Q2025DEF (hash): the factory "
                          "default MAC (value 90:A9:F7:30:00:00)"),
            std::string::npos)
      << findings;
  EXPECT_NE(findings.find("mapping-shared-mac: mapping: MAC 02:00:00:00:03:09 under two or more batches: "
                          "Q2025D1 (batch_sn_mapping_qib hash), Q2025D2 (batch_sn_mapping_qib key)"),
            std::string::npos)
      << findings;
  EXPECT_EQ(dt->evaluate("document.getElementById('rows-shared').textContent"), "1");
  // One clock: the server's China Standard Time, 24-hour, never the browser's own.
  const std::regex cst("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-2][0-9]:[0-5][0-9]:[0-5][0-9] CST");
  const std::string updated = dt->evaluate("document.getElementById('updated').textContent");
  EXPECT_TRUE(std::regex_match(updated, cst)) << updated;
  EXPECT_EQ(dt->evaluate("document.getElementById('outage').hidden"), true);

  // The mapping service goes away under the running dashboard.
  redis_.cmd({"SHUTDOWN", "NOSAVE"});
  ASSERT_TRUE(
      eventually([&] { return dt->evaluate("document.getElementById('outage').hidden") == false; }, 10s))
      << "no banner 10 s after the mapping service stopped";
  ASSERT_TRUE(eventually(
      [&] {
        const nlohmann::json c = dt->evaluate("document.getElementById('outage-cause').textContent");
        return c.is_string() && c.get<std::string>().find("Connection refused") != std::string::npos;
      },
      10s))
      << dt->evaluate("document.getElementById('outage').textContent").dump();
  const std::string cause = dt->evaluate("document.getElementById('outage-cause').textContent");
  EXPECT_EQ(cause, "mapping service connect error: Connection refused");
  EXPECT_EQ(dt->evaluate("document.getElementById('outage-title').textContent"),
            "Mapping service unreachable");
  const std::string since = dt->evaluate("document.getElementById('outage-since').textContent");
  EXPECT_TRUE(std::regex_match(since + " CST", cst)) << since;
  EXPECT_NE(dt->evaluate("document.getElementById('outage-stale').textContent")
                .get<std::string>()
                .find("the figures below are as of "),
            std::string::npos);
  // At the top, large and red.
  EXPECT_EQ(dt->evaluate("document.body.firstElementChild.id"), "outage");
  EXPECT_EQ(dt->evaluate("getComputedStyle(document.getElementById('outage')).backgroundColor"),
            "rgb(162, 25, 31)");
  EXPECT_GE(dt->evaluate("parseFloat(getComputedStyle(document.getElementById('outage-title')).fontSize)")
                .get<double>(),
            30.0);
  // The figures stay as last read, greyed: not a large 0.
  EXPECT_EQ(dt->evaluate("document.getElementById('boards-today').textContent"), "2");
  EXPECT_LT(
      dt->evaluate("parseFloat(getComputedStyle(document.getElementById('boards-today').closest('.card'))"
                   ".opacity)")
          .get<double>(),
      0.6);
  keep_screenshot(*dt, "serve_outage.png");
}

}  // namespace
