#include "station.h"

#include <netdb.h>
#include <sys/socket.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "mapping/mapping_client.h"
#include "mapping/mapping_settings.h"
#include "messages.h"
#include "platform/file_io.h"

namespace provctl {

void add_global_options(CLI::App& app, GlobalOptions& o) {
  app.add_option("--profile", o.profile, "Build profile whose keys to use: full, a, b, c or secret")
      ->check(CLI::IsMember({"full", "a", "b", "c", "secret"}))
      ->capture_default_str();
  // The options from here on are optionals and stay unset unless given, which is how StationSource
  // tells an absent option from one given as an empty string.
  app.add_option("--pool", o.pool, "Mapping hash (as REDIS_POOL on the boards)");
  app.add_option("--audit-key", o.audit_key, "Audit list (as REDIS_AUDIT_KEY on the boards)");
  app.add_option("--host", o.host, "Mapping-service host (default REDIS_HOST, else the profile's)");
  app.add_option("--port", o.port, "Mapping-service port (default REDIS_PORT, else 6379)");
  app.add_option("--db", o.db, "Database number (default REDIS_DB, else 0)");
  app.add_option("--password-file", o.password_file,
                 "File holding the mapping-service password (else REDIS_AUTH)");
  app.add_option("--sentinels", o.sentinels,
                 "Sentinels naming the mapping-service master, host:port[,host:port...] (default "
                 "REDIS_SENTINELS, else the build's; empty: none, connect to --host)");
  app.add_option("--master-name", o.master_name,
                 "The sentinels' name of the master (default REDIS_MASTER_NAME, else the build's: mapping)");
}

// Returns null for an unknown name; resolve_station turns that into a Failure, so the check does
// not rest on the command-line parser alone.
const prov::BuildProfile* profile_by_name(std::string_view name) {
  if (name == "full") return &prov::kProfileFull;
  if (name == "a") return &prov::kProfileBasicA;
  if (name == "b") return &prov::kProfileBasicB;
  if (name == "c") return &prov::kProfileBasicC;
  if (name == "secret") return &prov::kProfileSecret;
  return nullptr;
}

// Where profiles share a pool, the first in the order of the list below stands for it, so
// reordering the list can change which profile a pool is paired with.
std::vector<std::pair<std::string, const prov::BuildProfile*>> all_pools() {
  std::vector<std::pair<std::string, const prov::BuildProfile*>> out;
  for (const auto* p : {&prov::kProfileFull, &prov::kProfileBasicA, &prov::kProfileBasicB,
                        &prov::kProfileBasicC, &prov::kProfileSecret}) {
    bool seen = false;
    for (const auto& [pool, q] : out) seen = seen || pool == p->mapping_pool_default;
    if (!seen) out.emplace_back(p->mapping_pool_default, p);
  }
  return out;
}

namespace {

constexpr const char* kServiceName = "mapping service";

// The password file: its first line. Warns when others than the owner may read it.
// Enough for the longest first line the password buffer could take, a CR and the newline:
// a file that has no newline within this many bytes holds a password that is too long.
constexpr std::size_t kPasswordFileReadMax = sizeof(prov::MappingSettings::password) + 2;

void warn_password_file_open(const std::string& path) {
  std::fprintf(stderr, "provctl: warning: password file %s is readable by group or others\n", path.c_str());
}

// What the password file gave: its first line, or the failure to report. Nothing is
// printed while it is read, so that the options' own refusals come first.
struct PasswordFile {
  std::string line;
  std::string failure;  // empty: line is the password
  bool open_to_others = false;

  // Warns when the file is open to group or others, then refuses what failed.
  void report(const std::string& path) const {
    if (open_to_others) warn_password_file_open(path);
    if (!failure.empty()) throw Failure(failure);
  }
};

// The first line of the password file, without one CR before its newline. The warning
// is due when the file (of any type) is open to group or others; a directory, an
// unreadable file or an empty first line is an empty password file.
PasswordFile read_password_file(const std::string& path) {
  PasswordFile out;
  const prov::PrivateText file = prov::read_private_file(path.c_str(), kPasswordFileReadMax, false);
  if (file.facts.error == prov::PrivateFileError::cannot_open) {
    // Told apart as the path's own state: a path that cannot even be looked up, or a file
    // there that this user may not open.
    const prov::PrivateFileFacts there = prov::check_private_path(path.c_str(), false);
    if (there.error == prov::PrivateFileError::cannot_stat) {
      out.failure = "cannot read password file " + path + ": " + std::strerror(there.error_number);
      return out;
    }
    out.open_to_others = there.open_to_group_or_others();
    out.failure = "cannot read password file " + path;
    return out;
  }
  out.open_to_others =
      file.facts.error != prov::PrivateFileError::cannot_stat && file.facts.open_to_group_or_others();
  std::string_view text = file.facts.ok() || file.facts.error == prov::PrivateFileError::too_big
                              ? file.text()
                              : std::string_view();
  out.line = std::string(text.substr(0, text.find('\n')));
  if (!out.line.empty() && out.line.back() == '\r') out.line.pop_back();
  if (out.line.empty()) out.failure = "password file " + path + " is empty";
  return out;
}

}  // namespace

namespace {

// The variables as provctl's options give them, the environment for what they leave open:
// the settings reader takes both through one source, as the boards take the environment.
// --port and --db, numbers already, are set in the settings after the reading.
struct StationSource {
  const GlobalOptions* options;
  std::optional<std::string> password;  // --password-file's

  static const char* get(const void* arg, const char* name) noexcept {
    const auto* self = static_cast<const StationSource*>(arg);
    const GlobalOptions& o = *self->options;
    const struct {
      const char* variable;
      const std::optional<std::string>* option;
    } given[] = {
        {"REDIS_SENTINELS", &o.sentinels}, {"REDIS_MASTER_NAME", &o.master_name},
        {"REDIS_HOST", &o.host},           {"REDIS_AUTH", &self->password},
        {"REDIS_POOL", &o.pool},           {"REDIS_AUDIT_KEY", &o.audit_key},
    };
    for (const auto& g : given) {
      if (std::strcmp(name, g.variable) == 0 && g.option->has_value()) return (*g.option)->c_str();
    }
    return prov::kProcessEnvironment.get(prov::kProcessEnvironment.arg, name);
  }

  // Every call starts from a fresh result and the profile's defaults, so it can be repeated after
  // a member such as password has changed.
  prov::MappingSettings read(const prov::BuildProfile& profile) const {
    prov::MappingSettings out{};
    (void)prov::read_mapping_settings(prov::SettingSource{&StationSource::get, this},
                                      prov::mapping_defaults(profile, prov::kSiteDefaults), &out);
    return out;
  }
};

}  // namespace

Station resolve_station(const GlobalOptions& o) {
  Station s;
  s.service_prefix = "provctl: " + o.command + ": " + kServiceName;
  s.profile = profile_by_name(o.profile);
  if (s.profile == nullptr) throw Failure("unknown profile " + o.profile);
  s.secret_form = s.profile->edition == prov::Edition::secret;

  if (o.master_name && o.master_name->size() >= prov::kSentinelMasterNameSize) {
    throw Failure("--master-name is too long");
  }
  // The password file is read before the settings, which are read once; what it did not
  // give is reported after the options' own refusals.
  StationSource source{&o, {}};
  std::optional<PasswordFile> password;
  if (o.password_file) {
    password = read_password_file(*o.password_file);
    if (password->failure.empty()) source.password = password->line;
  }
  // A setting that cannot be used is refused when the command opens its connection.
  s.settings = source.read(*s.profile);
  if (s.settings.sentinel.in_use) {
    if (o.sentinels && s.settings.sentinel.error != nullptr) {
      throw Failure(std::string("--sentinels: ") + s.settings.sentinel.error);
    }
    // One server named on the command line and sentinels that name another: which one
    // was meant cannot be guessed.
    if (o.host || o.port) {
      throw Failure(
          "--host and --port name one server, but the sentinels name the master (REDIS_SENTINELS or "
          "--sentinels); give --sentinels '' to connect to one server");
    }
  }
  if (o.host && o.host->size() >= prov::kRedisHostSize) throw Failure("--host is too long");
  if (password) {
    password->report(*o.password_file);
    if (password->line.size() >= prov::kRedisPasswordSize) {
      throw Failure("the password in the password file is too long");
    }
  }
  if (o.port) s.settings.port = *o.port;
  if (o.db) s.settings.db = *o.db;
  s.pool = s.settings.pool;
  s.audit_key = s.settings.audit_key;
  return s;
}

std::string reply_error(const redisReply* reply, const redisContext* ctx) {
  // The server's text is escaped for the log: no control byte of a peer's reaches the
  // operator's terminal or the journal, whichever command or line shows it.
  if (reply != nullptr && reply->type == REDIS_REPLY_ERROR && reply->str != nullptr) {
    return with_reply_hint(escaped_for_log(std::string_view(reply->str, reply->len)));
  }
  if (ctx != nullptr && ctx->err != 0) return escaped_for_log(ctx->errstr);
  return "no reply";
}

prov::RedisOpenLines opening_lines(const Station& station) {
  return prov::RedisOpenLines(station.service_prefix.c_str(), station.settings, {false, false});
}

Connection::Connection(const Station& station) {
  prov::RedisOpenLines lines = opening_lines(station);
  prov::RedisConnection c = prov::redis_open(station.settings, prov::kStationReplyLimits, &lines);
  if (!c) {
    lines.failure(c);
    throw Unreachable(std::string(kServiceName) + " " + c.errstr);
  }
  // An import's transaction, a pipeline or the pages asked ahead may carry megabytes: over
  // a slow link they take as long as their bytes need, and only a stall ends them.
  if (prov::redis_bound_stalls(c.get(), prov::kStationSlowestLinkBytesPerSecond) != 0) {
    throw Failure(std::string(kServiceName) + ": " + c->errstr);
  }
  ctx_ = c.take();
}

// Asks the socket for its peer instead of repeating the settings. The numeric flags keep
// getnameinfo from doing a DNS lookup, and make the port plain digits for atoi.
std::string Connection::server() const {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  auto* any = reinterpret_cast<sockaddr*>(&peer);
  if (::getpeername(ctx_->fd, any, &len) != 0) return {};
  prov::RedisNodeAddr addr{};
  char port[NI_MAXSERV];
  if (::getnameinfo(any, len, addr.host, sizeof addr.host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return {};
  }
  addr.port = std::atoi(port);
  char text[prov::kSentinelHostSize + 8];
  prov::format_node_addr(addr, text, sizeof text);
  return text;
}

// The views need no terminating NUL, since the lengths travel beside the pointers and values may
// hold any bytes. hiredis copies the formatted command into its output buffer, so the views need
// to live only until this returns.
void Connection::append(const std::vector<std::string_view>& argv) const {
  std::vector<const char*> av;
  std::vector<std::size_t> lens;
  av.reserve(argv.size());
  lens.reserve(argv.size());
  for (const auto a : argv) {
    av.push_back(a.data());
    lens.push_back(a.size());
  }
  if (redisAppendCommandArgv(ctx_.get(), static_cast<int>(av.size()), av.data(), lens.data()) != REDIS_OK) {
    throw Failure("mapping service: " + reply_error(nullptr, ctx_.get()));
  }
}

// For key "ab" and field "c" the text ends in $2\r\nab\r\n$1\r\nc\r\n. The lengths count bytes,
// not characters, and must match exactly or the server misreads the rest of the stream.
void Connection::append_hget(std::string_view key, std::string_view field) const {
  // The same bytes redisAppendCommandArgv formats: an array of three bulk strings.
  std::string& cmd = scratch_;
  // assign replaces the last command but normally keeps the capacity, which saves allocations in
  // long pipelines. It also means that calls on one Connection must not overlap.
  cmd.assign("*3\r\n$4\r\nHGET\r\n$");
  cmd.append(std::to_string(key.size())).append("\r\n").append(key).append("\r\n$");
  cmd.append(std::to_string(field.size())).append("\r\n").append(field).append("\r\n");
  if (redisAppendFormattedCommand(ctx_.get(), cmd.data(), cmd.size()) != REDIS_OK) {
    throw Failure("mapping service: " + reply_error(nullptr, ctx_.get()));
  }
}

// One redisBufferWrite may send only part of the buffer; it sets done once nothing is left. No
// replies are read here, so each appended command still needs its reply() call.
void Connection::flush() const {
  int done = 0;
  while (done == 0) {
    if (redisBufferWrite(ctx_.get(), &done) != REDIS_OK) {
      throw Failure("mapping service: " + reply_error(nullptr, ctx_.get()));
    }
  }
}

// On a blocking context redisGetReply first sends what is still buffered, so flush() is not
// required beforehand. An error reply is returned like any other: pipeline callers must check its
// type themselves.
prov::RedisReplyPtr Connection::reply() const {
  void* r = nullptr;
  if (redisGetReply(ctx_.get(), &r) != REDIS_OK || r == nullptr) {
    throw Failure("mapping service: " + reply_error(nullptr, ctx_.get()));
  }
  return prov::RedisReplyPtr(static_cast<redisReply*>(r));
}

void HsetBatches::add(std::string_view key, std::string_view field, std::string value) {
  if (!args_.empty() && args_[1] != key) flush();
  if (args_.empty()) {
    args_.reserve(2 + 2 * kPairsPerHset);
    args_.emplace_back("HSET");
    args_.emplace_back(key);
  }
  args_.emplace_back(field);
  args_.push_back(std::move(value));
  if (args_.size() >= 2 + 2 * kPairsPerHset) flush();
}

void HsetBatches::flush() {
  if (args_.size() <= 2) return;
  argv_.assign(args_.begin(), args_.end());
  conn_->append(argv_);
  conn_->flush();
  ++appended_;
  args_.clear();
}

// Replies arrive in the order of the commands, so earlier pipelined replies must be read first;
// otherwise this would take the oldest of them for its own.
prov::RedisReplyPtr Connection::command(const std::vector<std::string_view>& argv) const {
  append(argv);
  prov::RedisReplyPtr r = reply();
  if (r->type == REDIS_REPLY_ERROR) {
    throw Failure("mapping service: " + std::string(argv.empty() ? "" : argv[0]) + ": " +
                  reply_error(r.get(), ctx_.get()));
  }
  return r;
}

}  // namespace provctl
