// provctl watch: follows the audit list live. Polls its length once a second, prints each
// new record, flags a MAC given to a second batch at once, prints the count of each hour
// as the hour ends, survives a restart of the mapping service, and ends on SIGINT or
// SIGTERM with a summary.
#include <time.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "audit_aggregate.h"
#include "audit_list.h"
#include "commands.h"
#include "render.h"
#include "report_sections.h"

namespace provctl::watch_cmd {

namespace {

// The one thing the handler shares with the loop; this type can be written whole from a signal
// handler.
volatile std::sig_atomic_t g_stop = 0;

// Only sets the flag: printing is not allowed in a signal handler, so the summary is left to run()
// after its loop.
void on_signal(int /*signo*/) {
  g_stop = 1;
}

void install_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the sleep ends at once
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// Sleeps, ending early on a signal.
void pause_for(double seconds) {
  // Splits into whole seconds and nanoseconds, as tv_nsec must stay below one second: 1.5 gives 1
  // and 500000000.
  timespec ts{static_cast<time_t>(seconds),
              static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9)};
  nanosleep(&ts, nullptr);
}

// Turns what happens into events of six fields, the same in csv and json; table prints only the
// fields that suit the kind.
class Printer {
 public:
  explicit Printer(Format f) : format_(f) {
    if (format_ == Format::csv) emit_csv({"event", "time", "batch", "mac", "note", "detail"});
  }

  void record(const prov::AuditRecord& r) {
    event("record", std::string(r.ts), std::string(r.batch), std::string(r.mac_text), printable(r.note), "");
  }
  void malformed(std::string_view text) {
    // The cut to 200 bytes comes before the escaping, which can turn a byte into four characters,
    // so at most 800 are shown.
    event("malformed", "", "", "", "", printable(text.substr(0, 200)));
  }
  void finding(const Finding& f) {
    const std::string what = f.kind == std::string(kFindingMacTwoBatches) ? "DUPLICATE MAC" : "SECOND MAC";
    // The event carries the later sighting, with its time and whichever of batch or MAC is new;
    // the first sighting's time goes into the detail.
    event(f.kind, f.other_time, f.kind == std::string(kFindingMacTwoBatches) ? f.other_batch : f.batch,
          f.kind == std::string(kFindingMacTwoBatches) ? f.mac : f.other_mac, "",
          what + ": " + f.detail + " (first at " + f.time + ")");
  }
  void hour(const std::string& hour, std::uint64_t count) {
    event("hour", hour + ":00", "", "", "", std::to_string(count) + " records");
  }
  // In table form notices go to stderr, leaving stdout to the records; csv and json readers get
  // them as events in the stream.
  void notice(const std::string& text) {
    if (format_ == Format::table) {
      std::fprintf(stderr, "provctl: watch: %s\n", text.c_str());
    } else {
      event("notice", "", "", "", "", text);
    }
  }

  void event(const std::string& kind, const std::string& time, const std::string& batch,
             const std::string& mac, const std::string& note, const std::string& detail) {
    switch (format_) {
      case Format::table:
        if (kind == "record") {
          std::printf("%s  %-20s %s  %s\n", time.c_str(), batch.c_str(), mac.c_str(), note.c_str());
        } else if (kind == "hour") {
          std::printf("-- hour %s: %s\n", time.c_str(), detail.c_str());
        } else if (kind == "malformed") {
          std::printf("!! malformed record: %s\n", detail.c_str());
        } else {
          // Findings land here and show their detail alone, so finding() has to put the whole
          // message into it.
          std::printf("!! %s\n", detail.c_str());
        }
        break;
      case Format::csv:
        emit_csv({kind, time, batch, mac, note, detail});
        break;
      case Format::json: {
        nlohmann::ordered_json j = {{"event", kind}, {"time", time}, {"batch", batch},
                                    {"mac", mac},    {"note", note}, {"detail", detail}};
        // The replace handler substitutes invalid UTF-8; the default one would throw and end the
        // watch.
        std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
        break;
      }
    }
    // Stdout into a pipe is buffered in blocks, so without this a reader would see events late.
    std::fflush(stdout);
  }

 private:
  void emit_csv(const std::vector<std::string>& cells) {
    std::string line;
    // The comma depends on the line already having text, so the first cell must not be empty; it
    // holds the event kind or its heading.
    for (const auto& c : cells) line += (line.empty() ? "" : ",") + csv_field(c);
    std::printf("%s\n", line.c_str());
  }
  Format format_;
};

}  // namespace

CLI::App* add(CLI::App& app, Options& o) {
  CLI::App* cmd = app.add_subcommand("watch", "Follow the audit list live (ends on SIGINT or SIGTERM)");
  cmd->footer(kExitStatusHelp);
  cmd->add_option("--format", o.format, "table, csv or json (one object per line)")
      ->check(CLI::IsMember({"table", "csv", "json"}));
  cmd->add_option("--interval", o.interval, "Seconds between polls of the list length")
      ->check(CLI::Range(0.1, 60.0))
      ->capture_default_str();
  cmd->add_option("--duration", o.duration, "End by itself after this many seconds (0: run until stopped)")
      ->check(CLI::Range(0.0, 1e9));
  return cmd;
}

int run(const Options& o) {
  const Station st = resolve_station(o.global);
  const Format format = parse_format(o.format);
  install_handlers();
  Printer out(format);
  AuditAggregate agg(AggregateOptions{0, "", ""});
  // The reader and agg outlive each connection, so a reconnect goes on with the position and
  // history already held.
  AuditListReader reader(st.audit_key);

  // The history is read silently: a new record is flagged against all of it.
  std::optional<Connection> conn;
  conn.emplace(st);
  // The feed results are dropped, so findings within the history are neither shown nor counted. A
  // Failure here is outside the loop's try and ends the command instead of leading to a reconnect.
  reader.read_new(*conn, [&](std::string_view text) { agg.feed(text); });
  out.notice("following " + printable(st.audit_key) + " (" + std::to_string(reader.consumed()) +
             " records so far)");

  std::uint64_t seen = 0, flagged = 0, reconnects = 0;
  std::map<std::string, std::uint64_t> hours;
  std::string current_hour;
  const auto start = std::chrono::steady_clock::now();
  bool lost = false;
  while (g_stop == 0) {
    // Tested once per pass, so the run ends at the first poll on or after the limit: interval 4
    // and duration 10 stop after about 12 seconds.
    if (o.duration > 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= o.duration) {
      break;
    }
    try {
      if (!conn) {
        conn.emplace(st);
        ++reconnects;
        lost = false;
        out.notice("reconnected to the mapping service");
      }
      const AuditListReader::Progress p = reader.read_new(*conn, [&](std::string_view text) {
        const FeedResult fr = agg.feed(text);
        if (fr.malformed) {
          out.malformed(text);
          ++flagged;
          return;
        }
        if (fr.repeated) return;  // the same board event, pushed again: shown once
        const std::optional<prov::AuditRecord>& rec = fr.record;
        if (!rec) return;
        ++seen;
        const std::string hour(rec->ts.substr(0, 13));
        // An hour is closed by the first new record of a different hour, not by the clock. The
        // last hour therefore gets its count only in the summary.
        if (!current_hour.empty() && hour != current_hour) out.hour(current_hour, hours[current_hour]);
        current_hour = hour;
        ++hours[hour];
        out.record(*rec);
        // Each finding counts by itself, so one record can raise flagged by more than one.
        for (const auto& f : fr.findings) {
          out.finding(f);
          ++flagged;
        }
      });
      // Known only once read_new returns, so this notice follows the records printed in the same
      // pass.
      if (p.restarted)
        out.notice(
            "the audit list is shorter than before (emptied or lost in a restart): reading it from its "
            "start");
    } catch (const Failure& e) {
      // One notice per outage: lost stays set through failed attempts until a connection succeeds.
      if (!lost) {
        out.notice(std::string("lost the mapping service") +
                   (e.what()[0] != '\0' ? std::string(": ") + e.what() : "") + "; reconnecting");
        lost = true;
      }
      // Dropping the connection is what makes the next pass open a new one.
      conn.reset();
    }
    // Also runs after a failure, so the poll interval is the delay between reconnection attempts
    // too.
    pause_for(o.interval);
  }

  Report summary;
  summary.summary = {{"list", printable(st.audit_key)},
                     {"new_records", seen},
                     {"flagged", flagged},
                     {"reconnects", reconnects}};
  Section per_hour{"per_hour", {{"hour"}, {"count", ColumnType::count}}, {}};
  for (const auto& [h, n] : hours) per_hour.rows.push_back({h + ":00", n});
  summary.sections.push_back(std::move(per_hour));
  if (format == Format::table) {
    std::printf("\nwatch summary\n");
    render(summary, Format::table, stdout);
  } else if (format == Format::json) {
    // Built by hand as a single line, keeping the output at one object per line.
    nlohmann::ordered_json j = {{"event", "summary"},
                                {"new_records", seen},
                                {"flagged", flagged},
                                {"reconnects", reconnects},
                                {"per_hour", nlohmann::ordered_json::array()}};
    for (const auto& [h, n] : hours) j["per_hour"].push_back({{"hour", h + ":00"}, {"count", n}});
    std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
  } else {
    // Repeats hours already closed during the run, now with their final totals, so the last row
    // for an hour is the one that counts.
    for (const auto& [h, n] : hours) out.event("hour", h + ":00", "", "", "", std::to_string(n) + " records");
    out.event("summary", "", "", "", "",
              std::to_string(seen) + " new records, " + std::to_string(flagged) + " flagged, " +
                  std::to_string(reconnects) + " reconnects");
  }
  std::fflush(stdout);
  // A malformed record is enough for status 1, however the loop ended.
  return flagged > 0 ? kExitFindings : kExitOk;
}

}  // namespace provctl::watch_cmd
