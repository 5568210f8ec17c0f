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
#include "text/audit_text.h"

namespace {

// A time on the records' clock as its text.
std::string stamp(std::uint32_t seconds) {
  return std::string(prov::timestamp_text(seconds).view());
}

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

// The page's text left in the other language: every text node and label outside the
// values (marked translate="no") and the language switch (marked with its own lang). In
// Chinese no Latin word but the names a supervisor reads as they are; in English no
// Chinese character.
constexpr const char kOtherLanguage[] = R"JS((() => {
  const zh = document.documentElement.lang.startsWith('zh');
  const kept = ['MAC', 'CSV', 'provctl', 'serve', 'check'];
  const wrong = t => zh ? (t.match(/[A-Za-z]{2,}/g) || []).some(w => !kept.includes(w))
                        : /[\u3000-\u303f\u4e00-\u9fff\uff00-\uffef]/.test(t);
  const bad = [];
  const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    if (n.parentElement.closest('[translate="no"], body [lang], script, style')) continue;
    if (wrong(n.textContent)) bad.push(n.textContent.trim());
  }
  for (const el of document.querySelectorAll('[aria-label], [title], [placeholder]')) {
    for (const a of ['aria-label', 'title', 'placeholder']) if (el.hasAttribute(a) && wrong(el.getAttribute(a))) bad.push(a + ': ' + el.getAttribute(a));
  }
  if (wrong(document.title)) bad.push('title: ' + document.title);
  return bad;
})())JS";

// Elements whose right edge lies past the viewport (the page scrolls sideways).
constexpr const char kTooWide[] = R"JS(Array.from(document.querySelectorAll('body *'))
  .filter(e => e.getClientRects().length > 0 && e.getBoundingClientRect().right > document.documentElement.clientWidth + 0.5)
  .map(e => e.tagName + '#' + e.id))JS";

// The page at a viewport of width x height (a phone's below 800 px).
void set_viewport(DevTools& dt, int width, int height) {
  dt.call("Emulation.setDeviceMetricsOverride",
          {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", width < 800}});
}

bool page_ready(DevTools& dt) {
  return eventually([&] { return dt.evaluate("document.body && document.body.dataset.ready") == "yes"; },
                    20s);
}

std::string text_of(DevTools& dt, const std::string& id) {
  const nlohmann::json t = dt.evaluate("document.getElementById('" + id + "').textContent");
  return t.is_string() ? t.get<std::string>() : std::string();
}

// A shift on the line: a record every 20 s over the last 3 hours, a 30-minute stop from
// 100 to 70 minutes ago, the last record 10 s ago; and one of each finding a supervisor
// acts on: a board with the factory default MAC, one dated ahead of the station, a MAC on
// two boards, a record that differs from the mapping, a malformed record, and in the
// mapping a row with the factory MAC and a MAC under two batches.
void plant_shift(provtest::RedisServer& redis) {
  const std::string pool = "batch_sn_mapping_qib";
  std::vector<std::string> push = {"LPUSH", kAudit};
  std::vector<std::string> rows = {"HSET", pool};
  int n = 0;
  for (long ago = 3 * 3600; ago >= 10; ago -= 20) {
    if (ago < 100 * 60 && ago > 70 * 60) continue;
    char mac[32];
    std::snprintf(mac, sizeof mac, "02:00:00:00:%02X:%02X", n / 256, n % 256);
    const std::string batch = "Q2025" + std::to_string(10000 + n);
    push.push_back(audit_record(cst_stamp(ago), batch, mac));
    rows.push_back(batch);
    rows.push_back(mac);
    ++n;
  }
  push.push_back(audit_record(cst_stamp(600), "Q2025FAC", "90:A9:F7:30:00:00"));
  push.push_back(audit_record(cst_stamp(-7200), "Q2025AHEAD", "02:00:00:00:0A:01"));
  push.push_back(audit_record(cst_stamp(500), "Q2025TWIN", "02:00:00:00:00:05"));
  push.push_back(audit_record(cst_stamp(400), "Q2025DIFF", "02:00:00:00:0A:02"));
  push.push_back("not a record at all");
  redis.cmd(push);
  // The board Q2025DIFF's own list: provisioned once yesterday too.
  redis.cmd({"LPUSH", std::string(kAudit) + ":Q2025DIFF",
             audit_record(cst_stamp(86400), "Q2025DIFF", "02:00:00:00:0A:09"),
             audit_record(cst_stamp(400), "Q2025DIFF", "02:00:00:00:0A:02")});
  for (const char* extra :
       {"Q2025AHEAD", "02:00:00:00:0A:01", "Q2025TWIN", "02:00:00:00:00:05", "Q2025DIFF", "02:00:00:00:0A:09",
        "Q2025DEF", "90:A9:F7:30:00:00", "Q2025S1", "02:00:00:00:0B:01", "Q2025S2", "02:00:00:00:0B:01",
        "Q2025FAC", "02:00:00:00:0A:03"})
    rows.push_back(extra);
  redis.cmd(rows);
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
  std::unique_ptr<DevTools> start_browser(const std::string& lang = "en-US") {
    std::vector<std::string> args = {"--headless",
                                     "--lang=" + lang,
                                     "--accept-lang=" + lang,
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
    if (::geteuid() == 0) args.emplace_back("--no-sandbox");           // Chromium refuses root otherwise
    ::unlink((dir_ / "chromium-profile/DevToolsActivePort").c_str());  // a browser before this one's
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

  // The chart: 72 bars of 10 minutes, the last (now's) and the one before holding the
  // last minute's records.
  EXPECT_EQ(dt->evaluate("document.querySelectorAll('#chart rect.bar').length"), 72);
  const nlohmann::json counted = dt->evaluate(
      "Array.from(document.querySelectorAll('#chart rect.bar')).slice(-2).reduce((n, r) => n + "
      "Number(r.dataset.count), 0)");
  EXPECT_EQ(counted, 31);
  EXPECT_EQ(dt->evaluate("document.querySelectorAll('#chart rect.bar')[71].classList.contains('now')"), true);
  EXPECT_EQ(dt->evaluate("document.getElementById('line').dataset.state"), "running");
  EXPECT_EQ(dt->evaluate("document.getElementById('today-total').textContent"), "31");
  EXPECT_EQ(dt->evaluate("document.getElementById('rate').textContent"), "31");

  // The findings, at the top, in plain words with what to do.
  EXPECT_EQ(dt->evaluate("document.getElementById('findings').hidden"), false);
  const std::string findings = dt->evaluate("document.getElementById('findings').textContent");
  EXPECT_NE(findings.find("MAC 02:00:00:00:01:07 went to batch Q20251007 at "), std::string::npos)
      << findings;
  EXPECT_NE(findings.find(" and to batch Q20259999 at "), std::string::npos) << findings;
  EXPECT_NE(findings.find("Pull the board of batch Q20259999 and scan it again."), std::string::npos)
      << findings;
  EXPECT_EQ(dt->evaluate("getComputedStyle(document.getElementById('findings')).borderLeftColor"),
            "rgb(218, 30, 40)");

  // The records, newest first, and the mapping.
  EXPECT_EQ(dt->evaluate("document.querySelectorAll('#records tr').length"), 31);
  EXPECT_NE(
      dt->evaluate("document.querySelector('#records tr').textContent").get<std::string>().find("Q20259999"),
      std::string::npos);
  EXPECT_EQ(dt->evaluate("document.getElementById('rows-loaded').textContent"), "35");
  EXPECT_EQ(dt->evaluate("document.getElementById('rows-used').textContent"), "31");
  EXPECT_EQ(dt->evaluate("document.getElementById('rows-left').textContent"), "4");
  // 4 rows at 31 records in 10 minutes: about 77 s.
  EXPECT_EQ(dt->evaluate("document.getElementById('rows-last').textContent"), "1 min 17 s");
  EXPECT_EQ(dt->evaluate("document.getElementById('outages').textContent"), "none");
  // The record finding, and the mapping's own: it gives 02:00:00:00:01:07 and
  // 02:00:00:00:01:0A to two batches each, as provctl check reports.
  EXPECT_EQ(dt->evaluate("document.getElementById('findings-total').textContent"), "3");
  EXPECT_NE(findings.find("The mapping gives MAC 02:00:00:00:01:0A to batch "), std::string::npos)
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
  // Marked as new: it came after the page was opened.
  EXPECT_EQ(dt->evaluate("document.querySelectorAll('#findings li.new').length"), 1);
  EXPECT_NE(dt->evaluate("document.querySelector('#findings li.new').textContent")
                .get<std::string>()
                .find("Q2025LIVE"),
            std::string::npos);
  EXPECT_EQ(dt->evaluate("document.getElementById('findings-new').textContent"),
            "1 new since the page was opened");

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
  EXPECT_NE(findings.find("The mapping's row for batch Q2025DEF holds 90:A9:F7:30:00:00: the factory default "
                          "MAC. Correct the row before the board is scanned."),
            std::string::npos)
      << findings;
  EXPECT_NE(findings.find("The mapping gives MAC 02:00:00:00:03:09 to batch Q2025D1 and to batch Q2025D2. "
                          "Correct the mapping before these boards are scanned."),
            std::string::npos)
      << findings;
  EXPECT_EQ(dt->evaluate("document.getElementById('rows-shared').textContent"), "1");
  // One clock: the server's China Standard Time, 24-hour, never the browser's own.
  const std::regex cst("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-2][0-9]:[0-5][0-9]:[0-5][0-9]");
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
  EXPECT_TRUE(std::regex_match(since, cst)) << since;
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
  // The shift's log of outages names it: from when, still going on, why, which server.
  const std::string server = "127.0.0.1:" + std::to_string(redis_.port());
  EXPECT_EQ(dt->evaluate(
                "Array.from(document.querySelectorAll('#outages tr td')).map(c => c.textContent).slice(1)"),
            nlohmann::json({"going on", "mapping service connect error: Connection refused", server}));
  // The figures stay as last read, greyed: not a large 0.
  EXPECT_EQ(dt->evaluate("document.getElementById('boards-today').textContent"), "2");
  EXPECT_LT(
      dt->evaluate("parseFloat(getComputedStyle(document.getElementById('boards-today').closest('.card'))"
                   ".opacity)")
          .get<double>(),
      0.6);
  keep_screenshot(*dt, "serve_outage.png");
}

// The whole page in Simplified Chinese and in English, on a desktop and on a phone: no
// text left in the other language, the language named in the answer and the page, the
// switch kept in a cookie and winning over the browser's header; on the phone one column,
// nothing wider than the screen, the records keeping time, batch and MAC.
TEST_F(ProvctlServeBrowser, ThePageReadsWhollyInChineseOrEnglishOnADesktopAndAPhone) {
  plant_shift(redis_);
  Served s(redis_.port(), {"--listen", "127.0.0.1:0", "--mapping-interval", "1"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  ASSERT_TRUE(s.loaded());
  const std::string base = "http://127.0.0.1:" + std::to_string(s.port()) + "/";

  // The answers name their language and that it follows the header.
  const serve_e2e::HttpReply zh =
      serve_e2e::http_get(s.port(), "/", {"Accept-Language: zh-CN,zh;q=0.9,en;q=0.8"});
  EXPECT_EQ(zh.header("content-language"), "zh-CN");
  EXPECT_NE(zh.header("vary").find("Accept-Language"), std::string::npos);
  EXPECT_NE(zh.body.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_EQ(serve_e2e::http_get(s.port(), "/", {"Accept-Language: en-GB"}).header("content-language"), "en");
  EXPECT_EQ(serve_e2e::http_get(s.port(), "/", {"Accept-Language: zh-CN", "Cookie: lang=en"})
                .header("content-language"),
            "en");
  // The API stays English whatever the page's language.
  const nlohmann::json summary =
      serve_e2e::http_get(s.port(), "/api/summary", {"Accept-Language: zh-CN"}).json();
  EXPECT_EQ(summary["line"]["state"], "running");

  struct Size {
    int width, height;
    const char* name;
  };
  for (const char* lang : {"zh-CN", "en-US"}) {
    const bool chinese = lang[0] == 'z';
    std::unique_ptr<DevTools> dt = start_browser(lang);
    ASSERT_TRUE(dt && dt->open()) << "no DevTools session with Chromium";
    dt->call("Runtime.enable");
    for (const Size size : {Size{1440, 900, "1440"}, Size{390, 844, "390"}}) {
      SCOPED_TRACE(std::string(lang) + " at " + size.name);
      set_viewport(*dt, size.width, size.height);
      dt->call("Page.navigate", {{"url", base}});
      ASSERT_TRUE(page_ready(*dt)) << dt->evaluate("document.documentElement.outerHTML").dump();
      ASSERT_TRUE(eventually([&] { return text_of(*dt, "rows-problems") == "1"; }, 20s))
          << "no mapping check";
      EXPECT_EQ(dt->evaluate("document.documentElement.lang"), chinese ? "zh-CN" : "en");
      const nlohmann::json left = dt->evaluate(kOtherLanguage);
      EXPECT_TRUE(left.is_array() && left.empty()) << left.dump();

      // The line's state first, then the findings: every kind planted, in plain words.
      EXPECT_EQ(dt->evaluate("document.getElementById('line').dataset.state"), "running");
      EXPECT_EQ(text_of(*dt, "line-state"), chinese ? "运行中" : "Running");
      const std::string findings = text_of(*dt, "findings");
      for (const char* kind : {"default-mac", "dated-ahead", "mac-two-batches", "differs-from-mapping",
                               "malformed", "mapping-value", "mapping-shared-mac"}) {
        EXPECT_EQ(
            dt->evaluate(std::string("document.querySelectorAll('#findings details.group[data-kind=\"") +
                         kind + "\"]').length"),
            1)
            << kind << ": " << findings;
      }
      const std::string differs =
          chinese ? "批次 Q2025DIFF 的板子在 " : "Board Q2025DIFF took MAC 02:00:00:00:0A:02 at ";
      EXPECT_NE(findings.find(differs), std::string::npos) << findings;
      EXPECT_NE(
          findings.find(chinese ? "对照表里是 02:00:00:00:0A:09。把板子拿下来，重新扫码。"
                                : "the mapping says 02:00:00:00:0A:09. Pull the board and scan it again."),
          std::string::npos)
          << findings;
      EXPECT_NE(findings.find(chinese ? "出厂默认MAC 90:A9:F7:30:00:00"
                                      : "the factory default MAC 90:A9:F7:30:00:00"),
                std::string::npos)
          << findings;
      // Times under one date heading: HH:MM:SS in the records.
      EXPECT_NE(text_of(*dt, "date-heading").find(cst_stamp(0).substr(0, 10)), std::string::npos);
      const std::string first_time = dt->evaluate("document.querySelector('#records td.time').textContent");
      EXPECT_TRUE(std::regex_match(first_time, std::regex("[0-2][0-9]:[0-5][0-9]:[0-5][0-9]"))) << first_time;
      // The stop drawn as a band.
      EXPECT_EQ(dt->evaluate("document.querySelectorAll('#chart rect.stop').length"), 1);

      const nlohmann::json wide = dt->evaluate(kTooWide);
      if (size.width < 800) {
        EXPECT_TRUE(wide.is_array() && wide.empty()) << "wider than the screen: " << wide.dump();
        EXPECT_EQ(
            dt->evaluate("document.documentElement.scrollWidth <= document.documentElement.clientWidth"),
            true);
        // One column: the cards one under the other.
        EXPECT_EQ(dt->evaluate("new Set(Array.from(document.querySelectorAll('main > .card')).map(c => "
                               "Math.round(c.getBoundingClientRect().left))).size"),
                  1);
        // The chart fits the width; its last bar (now's) is on the screen.
        EXPECT_EQ(dt->evaluate("document.querySelector('#chart rect.now').getBoundingClientRect().right <= "
                               "document.documentElement.clientWidth"),
                  true);
        EXPECT_EQ(
            dt->evaluate(
                "['time', 'mac'].every(c => document.querySelector('#records td.' + c).offsetWidth > 0) "
                "&& document.querySelector('#records td:nth-child(2)').offsetWidth > 0"),
            true);
      } else {
        EXPECT_EQ(
            dt->evaluate("new Set(Array.from(document.querySelectorAll('main > .card:not(.wide)')).map(c => "
                         "Math.round(c.getBoundingClientRect().left))).size"),
            3);
      }
      // One board's history by its batch: the record that differs from the mapping marked.
      dt->evaluate(
          "document.getElementById('search-q').value = 'Q2025DIFF'; "
          "document.querySelector('#search button').click()");
      ASSERT_TRUE(eventually(
          [&] {
            return dt->evaluate("document.getElementById('search-result').dataset.done") == "Q2025DIFF";
          },
          10s))
          << text_of(*dt, "search-result");
      EXPECT_EQ(dt->evaluate("document.querySelectorAll('#search-result tr').length"), 3)
          << "a header, two records";
      EXPECT_EQ(dt->evaluate("document.querySelector('#search-result td.differs').textContent"),
                "02:00:00:00:0A:02");
      EXPECT_NE(text_of(*dt, "search-result")
                    .find(chinese ? "对照表里是 02:00:00:00:0A:09" : "the mapping says 02:00:00:00:0A:09"),
                std::string::npos)
          << text_of(*dt, "search-result");
      const nlohmann::json after_search = dt->evaluate(kOtherLanguage);
      EXPECT_TRUE(after_search.is_array() && after_search.empty()) << after_search.dump();
      keep_screenshot(*dt, std::string("serve_") + (chinese ? "zh" : "en") + "_" + size.name + ".png");
    }

    // The switch: the other language, kept in a cookie, over the browser's header.
    const std::string other = chinese ? "en" : "zh";
    dt->evaluate("document.getElementById('lang-" + other + "').click()");
    ASSERT_TRUE(eventually(
        [&] {
          return dt->evaluate("document.documentElement.lang") == (chinese ? "en" : "zh-CN") &&
                 dt->evaluate("document.body && document.body.dataset.ready") == "yes";
        },
        20s));
    EXPECT_EQ(dt->evaluate("document.cookie"), "lang=" + other);
    EXPECT_EQ(text_of(*dt, "line-state"), chinese ? "Running" : "运行中");
    const nlohmann::json left = dt->evaluate(kOtherLanguage);
    EXPECT_TRUE(left.is_array() && left.empty()) << left.dump();
    browser_->kill_and_wait();
    browser_.reset();
  }
}

// The state line for a stopped, a slow and a running line, on records dated accordingly:
// an hour of a record every 30 s that ended 8 minutes ago; then one 3 minutes old; then a
// run of fresh ones. A stop going on is drawn as a band to now.
TEST_F(ProvctlServeBrowser, TheStateLineTellsAStoppedASlowAndARunningLine) {
  std::vector<std::string> push = {"LPUSH", kAudit};
  int n = 0;
  std::string last;
  for (long ago = 3600 + 480; ago >= 480; ago -= 30, ++n) {
    char mac[32];
    std::snprintf(mac, sizeof mac, "02:00:00:00:0C:%02X", n);
    last = cst_stamp(ago);
    push.push_back(audit_record(last, "Q2025" + std::to_string(20000 + n), mac));
  }
  redis_.cmd(push);
  Served s(redis_.port(), {"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  ASSERT_TRUE(s.loaded());
  std::unique_ptr<DevTools> dt = start_browser("zh-CN");
  ASSERT_TRUE(dt && dt->open()) << "no DevTools session with Chromium";
  dt->call("Runtime.enable");
  set_viewport(*dt, 1440, 900);
  dt->call("Page.navigate", {{"url", "http://127.0.0.1:" + std::to_string(s.port()) + "/"}});
  ASSERT_TRUE(page_ready(*dt));

  const auto state_is = [&](const std::string& state) {
    return eventually([&] { return dt->evaluate("document.getElementById('line').dataset.state") == state; },
                      10s);
  };
  EXPECT_TRUE(state_is("stopped")) << text_of(*dt, "line");
  EXPECT_EQ(text_of(*dt, "line-state"), "停线");
  EXPECT_NE(text_of(*dt, "line-last").find("最后一块板：8分"), std::string::npos)
      << text_of(*dt, "line-last");
  EXPECT_NE(text_of(*dt, "line-last").find("超过5分钟没有板子算停线"), std::string::npos)
      << text_of(*dt, "line-last");
  EXPECT_EQ(dt->evaluate("getComputedStyle(document.getElementById('line')).backgroundColor"),
            "rgb(162, 25, 31)");
  EXPECT_EQ(dt->evaluate("document.querySelectorAll('#chart rect.stop').length"), 1);
  EXPECT_EQ(dt->evaluate("document.querySelector('#chart rect.stop').dataset.to"), "") << "going on: to now";
  EXPECT_EQ(dt->evaluate("document.querySelector('#chart rect.stop').dataset.from"), last);
  keep_screenshot(*dt, "serve_state_stopped.png");

  redis_.cmd({"LPUSH", kAudit, audit_record(cst_stamp(180), "Q2025SLOW", "02:00:00:00:0D:01")});
  EXPECT_TRUE(state_is("slow")) << text_of(*dt, "line");
  EXPECT_EQ(text_of(*dt, "line-state"), "变慢");
  EXPECT_EQ(dt->evaluate("getComputedStyle(document.getElementById('line')).backgroundColor"),
            "rgb(178, 134, 0)");
  keep_screenshot(*dt, "serve_state_slow.png");

  push = {"LPUSH", kAudit};
  for (int i = 0; i < 12; ++i) {
    push.push_back(audit_record(cst_stamp(120 - i * 10), "Q2025RUN" + std::to_string(i),
                                "02:00:00:00:0E:" + std::to_string(10 + i)));
  }
  redis_.cmd(push);
  EXPECT_TRUE(state_is("running")) << text_of(*dt, "line");
  EXPECT_EQ(text_of(*dt, "line-state"), "运行中");
  EXPECT_TRUE(std::regex_match(text_of(*dt, "line-rate"),
                               std::regex("近10分钟 (1[3-9]) 条记录（每分钟 1\\.[3-9] 条）")))
      << text_of(*dt, "line-rate");
  EXPECT_EQ(dt->evaluate("getComputedStyle(document.getElementById('line')).backgroundColor"),
            "rgb(25, 128, 56)");
  keep_screenshot(*dt, "serve_state_running.png");
}

// A night shift seen at 02:00 on the test clock: the chart goes back across midnight to
// 14:00 the day before, the midnight mark shows the new date, the 30-minute stop before
// midnight is a band; and 200 findings of one kind are one collapsed group with its count,
// the state and the chart still in view.
TEST_F(ProvctlServeBrowser, ANightShiftAcrossMidnightAndTwoHundredFindingsOfOneKind) {
#ifndef PROV_PATH_SEAM
  GTEST_SKIP() << "the test clock is in test builds only (PROV_PATH_SEAM)";
#endif
  // The clock at 02:00:00 CST; records from 20:00 the day before, one a minute, a stop
  // from 23:10 to 23:40, the last at 01:59:30. 200 boards provisioned with one MAC.
  const std::string day = cst_stamp(0).substr(0, 10);
  std::uint32_t today = 0;
  ASSERT_TRUE(prov::timestamp_seconds(day + " 02:00:00", today));
  const auto at = [&](long ago) { return stamp(today - static_cast<std::uint32_t>(ago)); };
  // The mapping holds every batch as recorded (and so the one MAC under the 201 batches).
  std::vector<std::string> push = {"LPUSH", kAudit};
  std::vector<std::string> rows = {"HSET", "batch_sn_mapping_qib"};
  const auto add = [&](const std::string& ts, const std::string& batch, const std::string& mac) {
    push.push_back(audit_record(ts, batch, mac));
    rows.push_back(batch);
    rows.push_back(mac);
  };
  int n = 0;
  for (long ago = 6 * 3600; ago >= 60; ago -= 60, ++n) {
    if (ago < 170 * 60 && ago > 140 * 60) continue;  // 23:10 to 23:40
    char mac[32];
    std::snprintf(mac, sizeof mac, "02:00:00:00:%02X:%02X", n / 256, n % 256);
    add(at(ago), "Q2025N" + std::to_string(n), mac);
  }
  // 201 boards with one MAC: the first has it, the 200 others are findings.
  for (int i = 0; i <= 200; ++i) add(at(59 - i / 5), "Q2025M" + std::to_string(i), "02:00:00:00:0F:01");
  add(at(5), "Q2025LAST", "02:00:00:00:0F:02");
  redis_.cmd(push);
  redis_.cmd(rows);

  Served s(redis_.port(), {"--listen", "127.0.0.1:0"}, {}, {{"PROV_SERVE_CLOCK_AT", day + " 02:00:00"}});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  ASSERT_TRUE(s.loaded());
  std::unique_ptr<DevTools> dt = start_browser("en-US");
  ASSERT_TRUE(dt && dt->open()) << "no DevTools session with Chromium";
  dt->call("Runtime.enable");
  set_viewport(*dt, 1440, 900);
  dt->call("Page.navigate", {{"url", "http://127.0.0.1:" + std::to_string(s.port()) + "/"}});
  ASSERT_TRUE(page_ready(*dt));

  EXPECT_EQ(dt->evaluate("document.getElementById('line').dataset.state"), "running");
  EXPECT_EQ(dt->evaluate("document.querySelectorAll('#chart rect.bar').length"), 72);
  EXPECT_EQ(dt->evaluate("document.querySelector('#chart rect.bar').dataset.start"), at(11 * 3600 + 50 * 60))
      << "from 14:10 the day before";
  EXPECT_EQ(dt->evaluate("document.querySelectorAll('#chart rect.bar')[71].dataset.start"),
            day + " 02:00:00");
  const nlohmann::json counted = dt->evaluate(
      "Array.from(document.querySelectorAll('#chart rect.bar')).reduce((n, r) => n + "
      "Number(r.dataset.count), 0)");
  EXPECT_EQ(counted, n - 29 + 202) << "every record of the night, before and after midnight";
  const nlohmann::json before_midnight = dt->evaluate(
      "Number(document.querySelector('#chart rect.bar[data-start$=\" 23:50:00\"]').dataset.count)");
  EXPECT_EQ(before_midnight, 10);
  EXPECT_EQ(dt->evaluate("Number(document.querySelector('#chart rect.bar[data-start=\"" + day +
                         " 00:00:00\"]').dataset.count)"),
            10);
  EXPECT_EQ(dt->evaluate("document.querySelector('#chart text.day').textContent"), day.substr(5));
  EXPECT_EQ(dt->evaluate("document.querySelectorAll('#chart rect.stop').length"), 1);
  EXPECT_EQ(dt->evaluate("document.querySelector('#chart rect.stop').dataset.from"), at(170 * 60));
  EXPECT_EQ(dt->evaluate("document.querySelector('#chart rect.stop').dataset.to"), at(140 * 60));
  EXPECT_NE(text_of(*dt, "chart-span").find("14:10"), std::string::npos) << text_of(*dt, "chart-span");
  EXPECT_NE(text_of(*dt, "date-heading").find(day), std::string::npos);

  // The 200: one group of their kind, collapsed, with its count (beside the mapping's one
  // finding of the MAC under 201 batches); the block stays small.
  ASSERT_TRUE(eventually([&] { return text_of(*dt, "findings-total") == "201"; }, 20s))
      << text_of(*dt, "findings");
  EXPECT_EQ(dt->evaluate(
                "Array.from(document.querySelectorAll('#findings details.group')).map(g => g.dataset.kind + "
                "' ' + g.dataset.count + ' ' + g.open).join(', ')"),
            "mac-two-batches 200 false, mapping-shared-mac 1 true");
  EXPECT_EQ(dt->evaluate("document.querySelector('#findings details.group .count').textContent"), "200");
  EXPECT_LT(dt->evaluate("document.getElementById('findings').getBoundingClientRect().height").get<double>(),
            200.0);
  EXPECT_LT(dt->evaluate("document.getElementById('chart').getBoundingClientRect().bottom").get<double>(),
            900.0)
      << "the chart stays in view";
  keep_screenshot(*dt, "serve_night_shift.png");
  // Opened, it lists the newest first and says how many more there are; the block scrolls
  // within its cap.
  dt->evaluate("document.querySelector('#findings details.group').open = true");
  EXPECT_EQ(
      dt->evaluate("document.querySelectorAll('#findings details.group')[0].querySelectorAll('li.finding')"
                   ".length"),
      50);
  EXPECT_NE(dt->evaluate("document.querySelector('#findings li.finding').textContent")
                .get<std::string>()
                .find("Q2025M200"),
            std::string::npos)
      << "newest first";
  EXPECT_EQ(dt->evaluate("document.querySelector('#findings li.more').textContent"),
            "150 more of this kind not listed here");
  EXPECT_LT(dt->evaluate("document.getElementById('findings').getBoundingClientRect().height").get<double>(),
            0.5 * 900);
  keep_screenshot(*dt, "serve_night_shift_findings_open.png");
}

}  // namespace
