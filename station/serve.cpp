// provctl serve: the line dashboard. A poller thread keeps the audit aggregate current
// (the history once, then only new records) and the mapping summary fresh; the web server
// answers from that state: the embedded page, the same figures as JSON, the figures for a
// monitoring system and the health checks. Off loopback every request must carry the
// token or a session from the token login; on loopback without a token, only requests to a
// loopback name are answered. The connections are taken by the dashboard's own front door
// (serve_listener.h), which hands libmicrohttpd only connections whose whole request is
// within the limits; libmicrohttpd reads and answers it.
#include <microhttpd.h>
#include <pthread.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "commands.h"
#include "dashboard.h"
#include "page_lang.h"
#include "serve_auth.h"
#include "serve_listener.h"
#include "serve_metrics.h"
#include "serve_request.h"
#include "web_assets.h"

namespace provctl::serve_cmd {

namespace {

using serve::Dashboard;

constexpr const char* kJson = "application/json";
constexpr const char* kText = "text/plain; charset=utf-8";

using Headers = std::vector<std::pair<std::string, std::string>>;

// The headers of every answer, the front door's refusals included.
Headers response_headers() {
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

// What the routes read of a request.
struct Request {
  std::string method;
  std::string path;                                                      // percent-decoded
  std::vector<std::pair<std::string, std::optional<std::string>>> args;  // decoded; no "=": no value
  std::string host;
  std::string authorization;
  std::string cookie;
  std::string accept;
  std::string accept_language;

  bool has(std::string_view key) const {
    for (const auto& [k, v] : args) {
      if (k == key) return true;
    }
    return false;
  }
  std::optional<std::string> arg(std::string_view key) const {
    for (const auto& [k, v] : args) {
      if (k == key) return v.value_or("");
    }
    return std::nullopt;
  }
};

struct Answer {
  int status = 200;
  std::string content_type = kText;
  std::string body;
  Headers headers;  // besides response_headers()
};

Answer text(int status, std::string body) {
  return Answer{status, kText, std::move(body), {}};
}

struct Access {
  bool required = false;
  std::string token;
  serve::Sessions sessions;
  std::string listen_host;  // without a token: the loopback address listened on
};

std::string how_to_get_in() {
  return "provctl serve: not logged in. Open the address provctl serve printed at start "
         "(http://HOST:PORT/?token=TOKEN, TOKEN being the line of its --token-file) once in this browser, "
         "or send the header 'Authorization: Bearer TOKEN'.\n";
}

bool authenticated(const Access& access, const Request& req) {
  if (!access.required) return true;
  const auto token = serve::bearer_token(req.authorization);
  if (token && serve::equal_constant_time(*token, access.token)) return true;
  const auto id = serve::cookie_value(req.cookie, serve::kSessionCookie);
  return id && access.sessions.valid(*id);
}

bool request_is_utf8(const Request& req) {
  if (!serve::valid_utf8(req.path)) return false;
  for (const auto& [k, v] : req.args) {
    if (!serve::valid_utf8(k) || (v && !serve::valid_utf8(*v))) return false;
  }
  return true;
}

Answer asset(const char* path) {
  const serve::WebAsset* a = serve::find_web_asset(path);
  if (a == nullptr) return text(404, "not found\n");
  return Answer{200, a->content_type, std::string(reinterpret_cast<const char*>(a->data), a->size), {}};
}

class Site {
 public:
  Site(Access& access, const Dashboard& dash, double ready_interval, serve::PageLang station_lang)
      : access_(access), dash_(dash), ready_interval_(ready_interval), station_lang_(station_lang) {}

  // Refuses what is malformed or not logged in, answers the token login and the health
  // checks, then the routes.
  Answer answer(const Request& req) {
    if (!request_is_utf8(req)) return text(400, "bad request: the address is not UTF-8\n");
    if (req.method != "GET" && req.method != "HEAD") {
      Answer a = text(405, "method not allowed\n");
      a.headers.emplace_back("Allow", "GET, HEAD");
      return a;
    }
    // The health checks carry no data: answered without a token, at any name.
    if (req.path == "/livez") return health(serve::live_answer(req.has("verbose")));
    if (req.path == "/readyz") {
      const serve::MetricsSnapshot m = dash_.metrics();
      return health(
          serve::ready_answer(m.service_up, m.since_good_read, ready_interval_, req.has("verbose")));
    }
    if (!access_.required && !serve::loopback_host_header(req.host, access_.listen_host)) {
      return text(421,
                  "provctl serve: this dashboard answers only at http://127.0.0.1, http://localhost or "
                  "http://[::1] (with its port).\n");
    }
    if (req.path == "/" && req.has("token")) return login(req);
    if (!authenticated(access_, req)) return text(401, how_to_get_in());
    return route(req);
  }

 private:
  static Answer health(const serve::HealthAnswer& h) { return text(h.status, h.body); }

  Answer login(const Request& req) {
    if (access_.required && !serve::equal_constant_time(req.arg("token").value_or(""), access_.token)) {
      return text(401, "provctl serve: wrong token.\n");
    }
    Answer a = text(303, "");
    if (access_.required) {
      const std::string id = serve::new_session_id();
      access_.sessions.add(id);
      a.headers.emplace_back("Set-Cookie", std::string(serve::kSessionCookie) + "=" + id +
                                               "; HttpOnly; SameSite=Strict; Path=/");
    }
    // The token leaves the address bar (and the browser's history entry).
    a.headers.emplace_back("Location", "/");
    return a;
  }

  Answer route(const Request& req) const {
    if (req.path == "/") return page(req);
    if (req.path == "/app.js" || req.path == "/app.css") return asset(req.path.c_str());
    if (req.path == "/api/summary") return Answer{200, kJson, dash_.summary_json(), {}};
    if (req.path == "/api/findings") return Answer{200, kJson, dash_.findings_json(), {}};
    // Downloads for a spreadsheet.
    if (req.path == "/api/findings.csv") return download("findings.csv", dash_.findings_csv());
    if (req.path == "/api/records.csv") return download("records.csv", dash_.records_csv());
    if (req.path == "/api/board") return board(req.arg("q").value_or(""));
    if (req.path == "/api/records") {
      std::string error;
      const auto query = serve::parse_records_query(req.arg("limit"), req.arg("before"), error);
      if (!query) return text(400, "bad request: " + error + "\n");
      return Answer{200, kJson, dash_.records_json(*query), {}};
    }
    if (req.path == "/metrics") {
      serve::MetricsSnapshot m = dash_.metrics();
      m.version = PROV_VERSION;
      const serve::MetricsFormat f = serve::metrics_format(req.accept);
      return Answer{200, serve::metrics_content_type(f), serve::metrics_text(m, f), {}};
    }
    return text(404, "not found\n");
  }

  // The page in the language of the switch's cookie, the browser's Accept-Language or the
  // station's default.
  Answer page(const Request& req) const {
    Answer a = asset("/index.html");
    const serve::PageLang lang = serve::negotiate_page_lang(req.accept_language, req.cookie, station_lang_);
    a.body = serve::page_in_lang(a.body, lang);
    a.headers.emplace_back("Content-Language", serve::page_lang_tag(lang));
    a.headers.emplace_back("Vary", "Accept-Language, Cookie");
    return a;
  }

  static Answer download(const char* name, std::string body) {
    Answer a{200, "text/csv; charset=utf-8", std::move(body), {}};
    a.headers.emplace_back("Content-Disposition", std::string("attachment; filename=\"") + name + "\"");
    return a;
  }

  Answer board(const std::string& q) const {
    if (!serve::search_text_ok(q))
      return text(400, "bad request: q is a batch or a MAC (1 to 64 of A-Z a-z 0-9 _ - :)\n");
    try {
      const std::optional<std::string> body = dash_.board_json(q);
      if (!body) {
        Answer a = text(503, "busy: another search runs; try again in a second\n");
        a.headers.emplace_back("Retry-After", "1");
        return a;
      }
      return Answer{200, kJson, *body, {}};
    } catch (const Unreachable& e) {
      return text(502, "the mapping service cannot be read: " + e.cause() + "\n");
    } catch (const Failure& e) {
      return text(502, std::string("the mapping service cannot be read: ") + e.what() + "\n");
    }
  }

  Access& access_;
  const Dashboard& dash_;
  const double ready_interval_;
  const serve::PageLang station_lang_;
};

// --- libmicrohttpd ------------------------------------------------------------------------

std::string header_of(MHD_Connection* c, const char* name) {
  const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
  return v == nullptr ? std::string() : std::string(v);
}

MHD_Result take_arg(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<Request*>(cls)->args.emplace_back(
      key == nullptr ? "" : key, value == nullptr ? std::nullopt : std::optional<std::string>(value));
  return MHD_YES;
}

MHD_Result queue(MHD_Connection* c, const Answer& a) {
  const std::unique_ptr<MHD_Response, void (*)(MHD_Response*)> r(
      MHD_create_response_from_buffer(a.body.size(), const_cast<char*>(a.body.data()), MHD_RESPMEM_MUST_COPY),
      MHD_destroy_response);
  if (!r) return MHD_NO;
  for (const auto& [name, value] : response_headers())
    MHD_add_response_header(r.get(), name.c_str(), value.c_str());
  for (const auto& [name, value] : a.headers) MHD_add_response_header(r.get(), name.c_str(), value.c_str());
  MHD_add_response_header(r.get(), MHD_HTTP_HEADER_CONTENT_TYPE, a.content_type.c_str());
  // One request a connection: the next must pass the front door afresh.
  MHD_add_response_header(r.get(), MHD_HTTP_HEADER_CONNECTION, "close");
  return MHD_queue_response(c, static_cast<unsigned>(a.status), r.get());
}

// Called once the head has arrived; the answer is queued at once (no route takes a body).
MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                      const char*, size_t*, void**) {
  Request req;
  req.method = method;
  req.path = url;
  MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, take_arg, &req);
  req.host = header_of(c, MHD_HTTP_HEADER_HOST);
  req.authorization = header_of(c, MHD_HTTP_HEADER_AUTHORIZATION);
  req.cookie = header_of(c, MHD_HTTP_HEADER_COOKIE);
  req.accept = header_of(c, MHD_HTTP_HEADER_ACCEPT);
  req.accept_language = header_of(c, MHD_HTTP_HEADER_ACCEPT_LANGUAGE);
  Answer a;
  try {
    a = static_cast<Site*>(cls)->answer(req);
  } catch (...) {  // one answer lost, the server stays
    a = text(500, "internal error\n");
  }
  return queue(c, a);
}

void on_connection(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
  if (code != MHD_CONNECTION_NOTIFY_CLOSED) return;
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  static_cast<serve::GuardedListener*>(cls)->closed(
      serve::peer_ip_of(info == nullptr ? nullptr : info->client_addr));
}

// The headers as header lines, for the answers the front door gives itself.
std::string header_lines(const Headers& headers) {
  std::string out;
  for (const auto& [name, value] : headers) out.append(name).append(": ").append(value).append("\r\n");
  return out;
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

  serve::GuardedListener listener(header_lines(response_headers()));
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
    if (!prov::timestamp_seconds(at, s)) throw Failure(std::string("PROV_SERVE_CLOCK_AT: not a time: ") + at);
    dash_options.clock_offset =
        static_cast<std::time_t>(s) - static_cast<std::time_t>(prov::record_clock(std::time(nullptr)));
  }
#endif
  Dashboard dash(st, dash_options);
  Site site(access, dash, o.mapping_interval, serve::parse_page_lang(o.lang).value_or(serve::PageLang::en));
  const std::unique_ptr<MHD_Daemon, void (*)(MHD_Daemon*)> http(
      MHD_start_daemon(
          MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_USE_NO_LISTEN_SOCKET, 0,
          nullptr, nullptr, on_request, &site,                                         //
          MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(serve::kMaxConnections),  //
          MHD_OPTION_CONNECTION_TIMEOUT, serve::kAnswerIdleSeconds,                    //
          MHD_OPTION_CONNECTION_MEMORY_LIMIT, serve::kConnectionMemory,                //
          MHD_OPTION_THREAD_POOL_SIZE, serve::kHttpThreads,                            //
          MHD_OPTION_NOTIFY_CONNECTION, on_connection, &listener,                      //
          MHD_OPTION_END),
      MHD_stop_daemon);
  if (!http) throw Failure("the web server did not start");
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

  const bool served = listener.run([&http](prov::UniqueFd fd, const sockaddr* addr, socklen_t len) {
    return MHD_add_connection(http.get(), fd.release(), addr, len) == MHD_YES;
  });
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
