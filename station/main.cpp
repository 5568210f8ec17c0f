// provctl: the station tool that loads, checks and reports the MAC mapping and the audit
// trail. Parses the global options and the command, then runs the command's steps.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "commands.h"
#include "messages.h"
#include "platform/process_guard.h"
#include "text/audit_text.h"
#include "value_rules.h"

#ifndef PROV_VERSION
// Used when the build defines no version, so that --version still has something to print.
#define PROV_VERSION "0"
#endif

namespace {

// Ties a subcommand to its own copy of the global options and to the call that runs it. The
// pointers and captured references lead to locals of run_main and are valid only while it runs.
struct Command {
  CLI::App* app;
  provctl::GlobalOptions* global;
  std::function<int()> run;
};

}  // namespace

namespace provctl {

std::string check_time_bound(const std::string& text) {
  std::uint32_t s = 0;
  if (text.size() == 10 && prov::timestamp_seconds(text + " 00:00:00", s)) return {};
  if (text.size() == prov::kAuditTimestampLength && prov::timestamp_seconds(text, s)) return {};
  return "expected YYYY-MM-DD or 'YYYY-MM-DD HH:MM:SS', not '" + printable(text) + "'";
}

}  // namespace provctl

namespace {

int run_main(int argc, char** argv) {
  using namespace provctl;
  CLI::App app{"provctl: load, check and report the MAC mapping and the audit trail"};
  app.set_version_flag("--version", std::string("provctl ") + PROV_VERSION);
  app.require_subcommand(1);
  app.footer(
      "MACs from the site's own blocks, a day at a time:\n"
      "  provctl blocks add 90:A9:F7:F0:00:00/36                      once: register the site's block\n"
      "  provctl --profile a assign --output labels.csv batches.txt   a MAC for each new batch of the list\n"
      "  (print labels.csv: batch,mac,state)                          the label printer's file\n"
      "  provctl --profile a check --all-pools                        no MAC twice, no mark lost\n\n"
      "Exit status, the same in every command: 0 done, nothing found; 1 rows refused (import, assign), a "
      "block "
      "refused (blocks) or findings reported (check, report, watch), as a linter does, so that a script can "
      "tell; 2 "
      "usage error, unreadable file or mapping service unreachable.\n");
  app.fallthrough();
  GlobalOptions global;
  add_global_options(app, global);

  import_cmd::Options import_options;
  check_cmd::Options check_options;
  report_cmd::Options report_options;
  watch_cmd::Options watch_options;
  blocks_cmd::Options blocks_options;
  assign_cmd::Options assign_options;
#ifdef PROV_STATION_SERVE
  serve_cmd::Options serve_options;
#endif
  const Command commands[] = {
      {import_cmd::add(app, import_options), &import_options.global,
       [&] { return import_cmd::run(import_options); }},
      {check_cmd::add(app, check_options), &check_options.global,
       [&] { return check_cmd::run(check_options); }},
      {report_cmd::add(app, report_options), &report_options.global,
       [&] { return report_cmd::run(report_options); }},
      {watch_cmd::add(app, watch_options), &watch_options.global,
       [&] { return watch_cmd::run(watch_options); }},
      {blocks_cmd::add(app, blocks_options), &blocks_options.global,
       [&] { return blocks_cmd::run(blocks_options); }},
      {assign_cmd::add(app, assign_options), &assign_options.global,
       [&] { return assign_cmd::run(assign_options); }},
#ifdef PROV_STATION_SERVE
      {serve_cmd::add(app, serve_options), &serve_options.global,
       [&] { return serve_cmd::run(serve_options); }},
#endif
  };

  // A first word where the command goes that is no command is named, with the commands
  // there are, as the parser knows them.
  const auto unknown_command = [&]() -> std::string {
    for (const Command& c : commands) {
      if (c.app->parsed()) return {};
    }
    std::vector<std::string> names;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
      names.push_back(sub->get_name());
    }
    return unknown_command_message(app.remaining(), names);
  };

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ExtrasError&) {
    if (const std::string line = unknown_command(); !line.empty()) {
      std::fprintf(stderr, "provctl: %s\n", line.c_str());
      return kExitFailure;
    }
    // Only the names of unknown options are echoed: any other word may be a password
    // typed where none is taken.
    std::vector<std::string> words = app.remaining();
    for (const Command& c : commands) {
      const std::vector<std::string> more = c.app->remaining();
      words.insert(words.end(), more.begin(), more.end());
    }
    std::fprintf(stderr, "provctl: %s\n", unexpected_arguments_message(words).c_str());
    return kExitFailure;
  } catch (const CLI::RequiredError& e) {
    const std::string line = unknown_command();
    std::fprintf(stderr, "provctl: %s\n", line.empty() ? e.what() : line.c_str());
    return kExitFailure;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "provctl: %s\n", e.what());
    return kExitFailure;
  }

  for (const Command& c : commands) {
    if (!c.app->parsed()) continue;
    const std::string name = c.app->get_name();
    *c.global = global;
    c.global->command = name;
    try {
      return c.run();
    } catch (const Failure& e) {
      if (e.what()[0] != '\0') std::fprintf(stderr, "provctl: %s: %s\n", name.c_str(), e.what());
      return kExitFailure;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "provctl: %s: %s\n", name.c_str(), e.what());
      return kExitFailure;
    }
  }
  return kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  // Passwords and secrets pass through this memory: no core file, no other user's ptrace.
  (void)prov::make_not_dumpable();
  try {
    return run_main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "provctl: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "provctl: unexpected failure\n");
  }
  return provctl::kExitFailure;
}
