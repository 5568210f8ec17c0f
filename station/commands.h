// The provctl commands. Each binds its options to an Options struct (add_*) and runs with
// run(), which returns the exit status (kExitOk, kExitFindings, kExitFailure) and may
// throw Failure or CLI errors, which main turns into one line on stderr.
#pragma once

#include <optional>
#include <string>

#include "station.h"

namespace CLI {
class App;
}

namespace provctl {

namespace import_cmd {
struct Options {
  GlobalOptions global;
  std::string file;
  bool dry_run = false;
  bool replace = false;
  bool force = false;
};
CLI::App* add(CLI::App& app, Options& options);
int run(const Options& options);
}  // namespace import_cmd

namespace check_cmd {
struct Options {
  GlobalOptions global;
  bool all_pools = false;
  std::string format = "table";
};
CLI::App* add(CLI::App& app, Options& options);
int run(const Options& options);
}  // namespace check_cmd

namespace report_cmd {
struct Options {
  GlobalOptions global;
  std::string since;
  std::string until;
  std::string batch;
  std::string format = "table";
  std::string section;   // only this section; empty: all
  bool records = false;  // the records themselves, not the counts
};
CLI::App* add(CLI::App& app, Options& options);
int run(const Options& options);
}  // namespace report_cmd

namespace watch_cmd {
struct Options {
  GlobalOptions global;
  std::string format = "table";
  double interval = 1.0;  // seconds between polls
  double duration = 0;    // seconds until it ends by itself; 0: until a signal
};
CLI::App* add(CLI::App& app, Options& options);
int run(const Options& options);
}  // namespace watch_cmd

namespace serve_cmd {
struct Options {
  GlobalOptions global;
  std::string listen = "127.0.0.1:8080";
  std::optional<std::string> token_file;
  double mapping_interval = 15.0;  // least seconds between mapping summary reads
  std::string lang = "en";         // the page's language when the browser names neither
  double stop_minutes = 5.0;       // no record for longer: the line has stopped
};
CLI::App* add(CLI::App& app, Options& options);
int run(const Options& options);
}  // namespace serve_cmd

namespace blocks_cmd {
struct Options {
  GlobalOptions global;
  std::string action;  // "add", "remove", or empty: the list
  std::string range;
  std::string format = "table";
};
CLI::App* add(CLI::App& app, Options& options);
int run(const Options& options);
}  // namespace blocks_cmd

namespace assign_cmd {
struct Options {
  GlobalOptions global;
  std::string file;
  std::optional<std::string> output;
  bool dry_run = false;
  std::string format = "csv";
};
CLI::App* add(CLI::App& app, Options& options);
int run(const Options& options);
}  // namespace assign_cmd

// The exit statuses as the --help of a command that reports findings says them.
inline constexpr const char* kExitStatusHelp =
    "Exit status: 0 nothing found, 1 findings (as a linter: a script can tell), 2 usage error or "
    "mapping service unreachable.\n";

// Checks a --since/--until value: "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS".
std::string check_time_bound(const std::string& text);

}  // namespace provctl
