// What every provctl command shares: the global options, the chosen build profile with its
// key names, the mapping-service settings, errors that end a command, and a connection.
#pragma once

#include <hiredis/hiredis.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mapping/mapping_settings.h"
#include "mapping/redis_conn.h"
#include "mapping/redis_open.h"
#include "text/build_profile.h"

namespace CLI {
class App;
}

namespace provctl {

// Exit statuses, the same in every command.
inline constexpr int kExitOk = 0;        // done, nothing found
inline constexpr int kExitFindings = 1;  // rows refused or findings reported
inline constexpr int kExitFailure = 2;   // usage error, unreadable file, service unreachable

// Ends a command with status 2 and one line "provctl: <command>: <message>" (or no line
// when the message is empty: the cause was already reported).
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct GlobalOptions {
  std::string profile = "full";
  std::optional<std::string> pool;
  std::optional<std::string> audit_key;
  std::optional<std::string> host;
  std::optional<int> port;
  std::optional<int> db;
  std::optional<std::string> password_file;
  // As REDIS_SENTINELS and REDIS_MASTER_NAME; an empty list means no sentinels.
  std::optional<std::string> sentinels;
  std::optional<std::string> master_name;
  // The command the options are for ("import"), set by main: the mapping service's lines
  // name it.
  std::string command;
};

void add_global_options(CLI::App& app, GlobalOptions& options);

// The five profiles by their option names.
const prov::BuildProfile* profile_by_name(std::string_view name);
// Every distinct mapping pool of the five profiles, with the profile that reads it.
std::vector<std::pair<std::string, const prov::BuildProfile*>> all_pools();

struct Station {
  const prov::BuildProfile* profile = nullptr;
  std::string pool;
  std::string audit_key;
  bool secret_form = false;          // values are "<12 digits>:<secret>"
  prov::MappingSettings settings{};  // read once from the options over the environment
  // "provctl: <command>: mapping service": how the mapping service's lines begin.
  std::string service_prefix;
};

// Resolves the global options into the settings (the environment for what they leave
// open, the site's and the chosen profile's defaults after that); throws Failure.
Station resolve_station(const GlobalOptions& options);

// Thrown by Connection when the opening fails, after the opening's lines: main adds no
// line of its own. cause() is what the last line says, without "provctl: <command>: "
// ("mapping service connect error: Connection refused").
class Unreachable : public Failure {
 public:
  explicit Unreachable(std::string cause) : Failure(""), cause_(std::move(cause)) {}
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
};

// The usual lines of the mapping service's openings for the station: prefixed with
// station.service_prefix, quiet on success.
prov::RedisOpenLines opening_lines(const Station& station);

// One mapping-service connection (the core's opening steps, quiet on success; the replies
// held to kStationReplyLimits).
class Connection {
 public:
  explicit Connection(const Station& station);  // throws Unreachable
  redisContext* get() const { return ctx_.get(); }

  // One command in argv form; throws Failure on no reply or an error reply.
  prov::RedisReplyPtr command(const std::vector<std::string_view>& argv) const;
  // Pipelining: append, then read the replies in order.
  void append(const std::vector<std::string_view>& argv) const;
  // HGET key field, appended as append() would, without building an argument vector.
  void append_hget(std::string_view key, std::string_view field) const;
  prov::RedisReplyPtr reply() const;  // throws Failure on no reply
  // Sends what was appended so far, so that a long pipeline is not held in memory whole.
  void flush() const;
  bool broken() const { return ctx_->err != 0; }
  // The server this connection reached, "host:port" in numbers ("[v6]:port"), or empty
  // when the socket cannot say: with sentinels, the master they named.
  std::string server() const;

 private:
  prov::RedisContextPtr ctx_;
  mutable std::string scratch_;  // append_hget's command text, reused
};

// HSETs appended to a connection's pipeline: the pairs of one key go out in commands of at
// most kPairsPerHset pairs, each sent as soon as it is whole, so that a write of a million
// rows is never held in memory whole. A pair for another key than the pending command's
// sends that command first. appended() counts the commands (inside a MULTI, one reply
// each to read).
class HsetBatches {
 public:
  static constexpr std::size_t kPairsPerHset = 1000;

  explicit HsetBatches(const Connection& conn) : conn_(&conn) {}
  void add(std::string_view key, std::string_view field, std::string value);
  // Appends and sends the pending command, if there is one.
  void flush();
  std::size_t appended() const { return appended_; }

 private:
  const Connection* conn_;
  std::vector<std::string> args_;       // "HSET", the key, then a field and its value each
  std::vector<std::string_view> argv_;  // args_ as Connection::append takes it
  std::size_t appended_ = 0;
};

// A reply's text for messages.
std::string reply_error(const redisReply* reply, const redisContext* ctx);

}  // namespace provctl
