// provctl serve: the line dashboard. A poller thread keeps the audit aggregate current
// (the history once, then only new records) and the mapping summary fresh; the web server
// answers from that state: the embedded page, and the same figures as JSON. Off loopback
// every request must carry the token or a session from the token login; on loopback
// without a token, only requests to a loopback name are answered. The connections are
// taken by the dashboard's own front door (serve_listener.h), which hands the web library
// only whole requests within the limits.
#include <httplib.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "commands.h"
#include "dashboard.h"
#include "page_lang.h"
#include "serve_auth.h"
#include "serve_head.h"
#include "serve_listener.h"
#include "serve_request.h"
#include "web_assets.h"

namespace provctl::serve_cmd {

namespace {

using serve::Dashboard;

constexpr const char* kJson = "application/json";
constexpr const char* kText = "text/plain; charset=utf-8";

// The headers of every response, error pages included.
httplib::Headers safe_headers() {
  return {
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
       "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
  };
}

struct Access {
  bool required = false;
  std::string token;
  serve::Sessions sessions;
  std::string listen_host;  // without a token: the loopback address listened on
};

// The web library answering one request that the front door has read whole: its bytes
// come from memory, the answer goes to the connection.
class RequestStream final : public httplib::Stream {
 public:
  explicit RequestStream(serve::AcceptedRequest& req) : req_(req) {}
  bool is_readable() const override { return pos_ < req_.bytes.size(); }
  bool is_writable() const override {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(req_.answer_deadline -
                                                                            std::chrono::steady_clock::now());
    pollfd p{req_.fd.get(), POLLOUT, 0};
    return left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  }
  ssize_t read(char* ptr, size_t size) override {
    const std::size_t n = std::min(size, req_.bytes.size() - pos_);
    std::memcpy(ptr, req_.bytes.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    return serve::write_all(req_.fd.get(), ptr, size, req_.answer_deadline) ? static_cast<ssize_t>(size) : -1;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = req_.peer_ip;
    port = req_.peer_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = req_.local_ip;
    port = req_.local_port;
  }
  socket_t socket() const override { return req_.fd.get(); }

 private:
  serve::AcceptedRequest& req_;
  std::size_t pos_ = 0;
};

class DashboardServer : public httplib::Server {
 public:
  // One request, then the connection closes: no idle kept-alive connection is watched, and
  // every request passes the front door's limits afresh.
  void answer(serve::AcceptedRequest& req) {
    RequestStream strm(req);
    bool closed = false;
    process_request(strm, true, closed, nullptr);
  }
};

// The safe headers as header lines, for the answers the front door gives itself.
std::string header_lines(const httplib::Headers& headers) {
  std::string out;
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  return out;
}

std::string how_to_get_in() {
  return "provctl serve: not logged in. Open the address provctl serve printed at start "
         "(http://HOST:PORT/?token=TOKEN, TOKEN being the line of its --token-file) once in this browser, "
         "or send the header 'Authorization: Bearer TOKEN'.\n";
}

bool authenticated(const Access& access, const httplib::Request& req) {
  if (!access.required) return true;
  // The views below point into these copies of the headers.
  const std::string authorization = req.get_header_value("Authorization");
  const auto token = serve::bearer_token(authorization);
  if (token && serve::equal_constant_time(*token, access.token)) return true;
  const std::string cookies = req.get_header_value("Cookie");
  const auto id = serve::cookie_value(cookies, serve::kSessionCookie);
  if (id && access.sessions.valid(*id)) return true;
  return false;
}

bool request_is_utf8(const httplib::Request& req) {
  if (!serve::valid_utf8(req.path)) return false;
  for (const auto& [k, v] : req.params) {
    if (!serve::valid_utf8(k) || !serve::valid_utf8(v)) return false;
  }
  return true;
}

// Refuses what is malformed or not logged in, and answers the token login; everything
// else goes on to the routes.
httplib::Server::HandlerResponse screen(Access& access, const httplib::Request& req, httplib::Response& res) {
  using R = httplib::Server::HandlerResponse;
  if (req.target.size() > serve::kMaxTarget) {
    res.status = 414;
    res.set_content("request target too long\n", kText);
    return R::Handled;
  }
  if (!request_is_utf8(req)) {
    res.status = 400;
    res.set_content("bad request: the address is not UTF-8\n", kText);
    return R::Handled;
  }
  if (!access.required && !serve::loopback_host_header(req.get_header_value("Host"), access.listen_host)) {
    res.status = 421;
    res.set_content(
        "provctl serve: this dashboard answers only at http://127.0.0.1, http://localhost or "
        "http://[::1] (with its port).\n",
        kText);
    return R::Handled;
  }
  if (req.path == "/" && req.has_param("token")) {
    if (access.required && !serve::equal_constant_time(req.get_param_value("token"), access.token)) {
      res.status = 401;
      res.set_content("provctl serve: wrong token.\n", kText);
      return R::Handled;
    }
    if (access.required) {
      const std::string id = serve::new_session_id();
      access.sessions.add(id);
      res.set_header("Set-Cookie",
                     std::string(serve::kSessionCookie) + "=" + id + "; HttpOnly; SameSite=Strict; Path=/");
    }
    // The token leaves the address bar (and the browser's history entry).
    res.status = 303;
    res.set_header("Location", "/");
    return R::Handled;
  }
  if (!authenticated(access, req)) {
    res.status = 401;
    res.set_content(how_to_get_in(), kText);
    return R::Handled;
  }
  return R::Unhandled;
}

void add_routes(httplib::Server& svr, const Dashboard& dash, serve::PageLang station_lang) {
  svr.Get("/", [station_lang](const httplib::Request& req, httplib::Response& res) {
    const serve::WebAsset* a = serve::find_web_asset("/index.html");
    const serve::PageLang lang = serve::negotiate_page_lang(req.get_header_value("Accept-Language"),
                                                            req.get_header_value("Cookie"), station_lang);
    res.set_header("Content-Language", serve::page_lang_tag(lang));
    res.set_header("Vary", "Accept-Language, Cookie");
    res.set_content(serve::page_in_lang({reinterpret_cast<const char*>(a->data), a->size}, lang),
                    a->content_type);
  });
  for (const char* path : {"/app.js", "/app.css"}) {
    svr.Get(path, [path](const httplib::Request&, httplib::Response& res) {
      const serve::WebAsset* a = serve::find_web_asset(path);
      res.set_content(reinterpret_cast<const char*>(a->data), a->size, a->content_type);
    });
  }
  svr.Get("/api/summary", [&dash](const httplib::Request&, httplib::Response& res) {
    res.set_content(dash.summary_json(), kJson);
  });
  svr.Get("/api/findings", [&dash](const httplib::Request&, httplib::Response& res) {
    res.set_content(dash.findings_json(), kJson);
  });
  // Downloads for a spreadsheet.
  svr.Get("/api/findings.csv", [&dash](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"findings.csv\"");
    res.set_content(dash.findings_csv(), "text/csv; charset=utf-8");
  });
  svr.Get("/api/records.csv", [&dash](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"records.csv\"");
    res.set_content(dash.records_csv(), "text/csv; charset=utf-8");
  });
  svr.Get("/api/board", [&dash](const httplib::Request& req, httplib::Response& res) {
    const std::string q = req.has_param("q") ? req.get_param_value("q") : "";
    if (!serve::search_text_ok(q)) {
      res.status = 400;
      res.set_content("bad request: q is a batch or a MAC (1 to 64 of A-Z a-z 0-9 _ - :)\n", kText);
      return;
    }
    try {
      const std::optional<std::string> body = dash.board_json(q);
      if (!body) {
        res.status = 503;
        res.set_header("Retry-After", "1");
        res.set_content("busy: another search runs; try again in a second\n", kText);
        return;
      }
      res.set_content(*body, kJson);
    } catch (const Unreachable& e) {
      res.status = 502;
      res.set_content("the mapping service cannot be read: " + e.cause() + "\n", kText);
    } catch (const Failure& e) {
      res.status = 502;
      res.set_content(std::string("the mapping service cannot be read: ") + e.what() + "\n", kText);
    }
  });
  svr.Get("/api/records", [&dash](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> limit;
    std::optional<std::string> before;
    if (req.has_param("limit")) limit = req.get_param_value("limit");
    if (req.has_param("before")) before = req.get_param_value("before");
    std::string error;
    const auto query = serve::parse_records_query(limit, before, error);
    if (!query) {
      res.status = 400;
      res.set_content("bad request: " + error + "\n", kText);
      return;
    }
    res.set_content(dash.records_json(*query), kJson);
  });
}

// The address a person types: the host's name when listening on every address.
std::string shown_host(const serve::ListenAddress& a) {
  std::string host = a.host;
  if (host == "0.0.0.0" || host == "::") {
    char name[256] = {};
    host = gethostname(name, sizeof name - 1) == 0 && name[0] != '\0' ? name : "HOST";
  }
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

CLI::App* add(CLI::App& app, Options& o) {
  CLI::App* cmd = app.add_subcommand("serve", "Serve the line dashboard: a live web page and its JSON API");
  cmd->add_option("--listen", o.listen, "ADDRESS:PORT to listen on (port 0: any free port)")
      ->capture_default_str();
  cmd->add_option("--token-file", o.token_file,
                  "File holding the access token (needed to listen on other than loopback)");
  cmd->add_option("--mapping-interval", o.mapping_interval,
                  "Least seconds between reads of the mapping summary")
      ->check(CLI::Range(1.0, 3600.0))
      ->capture_default_str();
  cmd->add_option("--lang", o.lang, "Language of the page when the browser asks for neither (zh or en)")
      ->check(CLI::IsMember({"zh", "en"}))
      ->capture_default_str();
  cmd->add_option("--stop-minutes", o.stop_minutes,
                  "Minutes without a record after which the line counts as stopped")
      ->check(CLI::Range(1.0, 240.0))
      ->capture_default_str();
  return cmd;
}

int run(const Options& o) {
  std::string error;
  const auto listen = serve::parse_listen(o.listen, error);
  if (!listen) throw Failure("--listen " + o.listen + ": " + error);
  Access access;
  if (o.token_file) {
    access.token = serve::read_token_file(*o.token_file);
    access.required = true;
  } else if (!listen->loopback) {
    throw Failure("listening on " + o.listen +
                  ", which is not a loopback address, needs --token-file FILE (one line, the access token, "
                  "the file readable by its owner only)");
  } else {
    access.listen_host = listen->host;
  }
  const Station st = resolve_station(o.global);

  // SIGINT and SIGTERM are taken by one thread of their own; every other thread, started
  // after this, has them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  DashboardServer svr;
  svr.set_default_headers(safe_headers());
  svr.set_payload_max_length(serve::kMaxBody);
  svr.set_pre_routing_handler(
      [&access](const httplib::Request& req, httplib::Response& res) { return screen(access, req, res); });
  svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) res.set_content("error " + std::to_string(res.status) + "\n", kText);
  });
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
    res.status = 500;
    res.set_content("internal error\n", kText);
  });

  serve::ListenerOptions front;
  front.refusal_headers = header_lines(safe_headers());
  serve::GuardedListener listener(front);
  const int port = listener.bind(listen->host, listen->port);
  if (port <= 0) throw Failure("cannot listen on " + o.listen + " (address in use, or not this machine's)");

  serve::DashboardOptions dash_options;
  dash_options.mapping_seconds = o.mapping_interval;
  dash_options.stop_after = static_cast<std::uint32_t>(o.stop_minutes * 60.0);
#ifdef PROV_PATH_SEAM
  // A test build's clock: PROV_SERVE_CLOCK_AT, a China Standard Time the dashboard's clock
  // starts at (a night shift's view at any hour of the day).
  if (const char* at = std::getenv("PROV_SERVE_CLOCK_AT"); at != nullptr && at[0] != '\0') {
    std::uint32_t s = 0;
    if (!timestamp_seconds(at, s)) throw Failure(std::string("PROV_SERVE_CLOCK_AT: not a time: ") + at);
    dash_options.clock_offset =
        static_cast<std::time_t>(s) - static_cast<std::time_t>(serve::record_clock(std::time(nullptr)));
  }
#endif
  Dashboard dash(st, dash_options);
  add_routes(svr, dash, serve::parse_page_lang(o.lang).value_or(serve::PageLang::en));
  std::thread poller([&dash] { dash.run(); });
  std::thread stopper([&] {
    int signo = 0;
    sigwait(&stop_signals, &signo);
    listener.stop();
  });

  const std::string base = "http://" + shown_host(*listen) + ":" + std::to_string(port) + "/";
  std::printf("provctl serve: listening on %s:%d, audit list %s\n", listen->host.c_str(), port,
              printable(st.audit_key).c_str());
  if (!access.required) {
    std::printf("provctl serve: open %s\n", base.c_str());
  } else if (isatty(STDOUT_FILENO) == 1) {
    std::printf("provctl serve: open %s?token=%s\n", base.c_str(), access.token.c_str());
  } else {
    // Not a terminal: a log, which others may read. The token stays out of it.
    std::printf("provctl serve: open %s?token=TOKEN (TOKEN: the line of %s)\n", base.c_str(),
                o.token_file->c_str());
  }
  std::fflush(stdout);

  const bool served = listener.run([&svr](serve::AcceptedRequest& req) { svr.answer(req); });
  dash.stop();
  poller.join();
  // The stopper waits for a signal; one sent to this process itself releases it.
  if (!served) kill(getpid(), SIGTERM);
  stopper.join();
  if (!served) throw Failure("the web server stopped unexpectedly");
  std::printf("provctl serve: stopped\n");
  return kExitOk;
}

}  // namespace provctl::serve_cmd
