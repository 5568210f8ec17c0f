/*
 * Turns a snapshot of figures into the body of a scrape, picks the format from an Accept header
 * and words the health answers. The format metrics_format picks has to go to both
 * metrics_content_type and metrics_text, or the header and the body disagree. metrics_text drives
 * one Writer that appends to a single string: family sets the name the following samples use, so
 * it comes before them, and finish comes last. Counts by note and by kind pass through bounded
 * first, which fixes their label values. No state outlives a call.
 */
#include "serve_metrics.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace provctl::serve {

namespace {

// The boards' own notes and the findings' kinds: the only label values written. Anything
// else is counted under "other", so a record cannot add a series.
constexpr std::array<const char*, 4> kNotes = {"auto-loop", "legacy", "success", "none"};
// A kind missing here is summed under "other", so a new kind needs an entry to get its own series.
// The size in the type has to match the list: a larger one leaves null pointers that bounded would
// turn into strings.
constexpr std::array<const char*, 7> kFindingKinds = {
    "mac-two-batches", "batch-two-macs", "differs-from-mapping", "not-in-mapping",
    "malformed",       "mapping-value",  "mapping-shared-mac"};

// Folds ASCII letters only, whatever the locale; other bytes pass unchanged.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// q of a media range: 0.000 to 1.000; a malformed value counts as 0 (not acceptable).
double parse_q(std::string_view v) {
  double q = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
  // from_chars stops at the first character it cannot use, so the end is checked too: "0.5x" reads
  // as 0.5 but yields 0.
  if (ec != std::errc() || end != v.data() + v.size() || q < 0 || q > 1) return 0;
  return q;
}

// One exposition, written family by family.
class Writer {
 public:
  explicit Writer(MetricsFormat format) : om_(format == MetricsFormat::openmetrics) {}

  // type: counter, gauge or info. name: the sample's name without the prefix, with the
  // _total or _info suffix the type asks for.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    std::string family(kMetricsPrefix);
    family += name;
    // Kept whole before the suffix is cut, since samples carry it in both formats: "build_info" in
    // OpenMetrics is family provctl_build with sample provctl_build_info.
    sample_name_ = family;
    // OpenMetrics names the family without the suffix of its samples; the text format
    // names it as the samples and knows no info type.
    if (om_ && type == "counter") family.resize(family.size() - 6);
    if (om_ && type == "info") family.resize(family.size() - 5);
    if (!om_ && type == "info") type = "gauge";
    out_ += "# HELP " + family + " " + std::string(help) + "\n";
    out_ += "# TYPE " + family + " " + std::string(type) + "\n";
  }
  void sample(std::uint64_t value, std::string_view label = {}, std::string_view label_value = {}) {
    start_sample(label, label_value);
    out_ += std::to_string(value);
    out_ += "\n";
  }
  void sample(double value) {
    start_sample({}, {});
    std::array<char, 32> buf{};
    // to_chars writes the shortest text that reads back as the same double, with a point in any
    // locale; that is at most 24 characters, so the buffer suffices.
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    out_.append(buf.data(), res.ptr);
    out_ += "\n";
  }
  std::string finish() {
    if (om_) out_ += "# EOF\n";
    // Moves the text out, so the Writer is spent after this call.
    return std::move(out_);
  }

 private:
  void start_sample(std::string_view label, std::string_view label_value) {
    out_ += sample_name_;
    if (!label.empty()) {
      out_ += "{";
      out_ += label;
      out_ += "=\"";
      // A raw quote or newline would end the value or the line early, so these and the backslash
      // are escaped: a"b is written as a\"b.
      for (const char c : label_value) {
        if (c == '\\' || c == '"') {
          out_ += '\\';
          out_ += c;
        } else if (c == '\n') {
          out_ += "\\n";
        } else {
          out_ += c;
        }
      }
      out_ += "\"}";
    }
    out_ += " ";
  }

  const bool om_;
  std::string sample_name_;
  std::string out_;
};

// Gives the known names in their listed order, zeros included, then "other", so the same series
// appear in every scrape. With kNotes, counts of legacy 2, x 3 and y 1 give auto-loop 0, legacy 2,
// success 0, none 0, other 4.
template <std::size_t N>
std::vector<std::pair<std::string, std::uint64_t>> bounded(const std::map<std::string, std::uint64_t>& counts,
                                                           const std::array<const char*, N>& known) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  out.reserve(N + 1);
  for (const char* k : known) out.emplace_back(k, 0);
  std::uint64_t other = 0;
  for (const auto& [key, n] : counts) {
    bool found = false;
    for (auto& [name, count] : out) {
      if (name == key) {
        count += n;
        found = true;
      }
    }
    if (!found) other += n;
  }
  out.emplace_back("other", other);
  return out;
}

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", s);
  return buf;
}

}  // namespace

// Walks the comma-separated ranges once, keeping for each format its highest q and the position
// where that q first appeared; the two are compared at the end.
MetricsFormat metrics_format(std::string_view accept) {
  double best_om = 0;
  double best_text = 0;
  std::size_t first_om = SIZE_MAX;
  std::size_t first_text = SIZE_MAX;
  std::size_t index = 0;
  while (!accept.empty()) {
    const std::size_t comma = accept.find(',');
    std::string_view range = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    std::size_t semi = range.find(';');
    const std::string_view type = trim(range.substr(0, semi));
    // A range without a q parameter has full preference.
    double q = 1;
    std::string_view version;
    while (semi != std::string_view::npos) {
      range.remove_prefix(semi + 1);
      // The next semicolon is found before the parameter is examined, so the continue below still
      // moves on.
      semi = range.find(';');
      const std::string_view param = trim(range.substr(0, semi));
      const std::size_t eq = param.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = trim(param.substr(0, eq));
      std::string_view value = trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      if (equal_nocase(key, "q")) q = parse_q(value);
      if (equal_nocase(key, "version")) version = value;
    }
    // A range asking for another version counts for neither format, so it cannot select an
    // exposition the client did not name.
    const bool om =
        equal_nocase(type, "application/openmetrics-text") && (version.empty() || version == "1.0.0");
    const bool text = (equal_nocase(type, "text/plain") && (version.empty() || version == "0.0.4")) ||
                      equal_nocase(type, "text/*") || equal_nocase(type, "*/*");
    // Strictly greater keeps the earliest position among equal q values, and a q of 0 never
    // registers.
    if (om && q > best_om) {
      best_om = q;
      first_om = index;
    }
    if (text && q > best_text) {
      best_text = q;
      first_text = index;
    }
    ++index;
  }
  // On equal q the range listed first wins: "text/plain, application/openmetrics-text" has 1 for
  // both and positions 0 and 1, so text is served.
  const bool om = best_om > 0 && (best_om > best_text || (best_om == best_text && first_om < first_text));
  return om ? MetricsFormat::openmetrics : MetricsFormat::prometheus_text;
}

const char* metrics_content_type(MetricsFormat format) {
  return format == MetricsFormat::openmetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                              : "text/plain; version=0.0.4; charset=utf-8";
}

std::string metrics_text(const MetricsSnapshot& s, MetricsFormat format) {
  Writer w(format);
  w.family("build_info", "info", "The build of provctl serving these figures.");
  w.sample(std::uint64_t{1}, "version", s.version);

  w.family("boards_provisioned_total", "counter",
           "Boards provisioned: distinct batches with an audit record.");
  w.sample(s.boards_provisioned);

  w.family("audit_records_total", "counter", "Audit records counted, by note (a repeated push counts once).");
  std::map<std::string, std::uint64_t> notes;
  // Adds rather than assigns, because an empty note and a literal "none" share one key: 2 and 1
  // give 3.
  for (const auto& [note, n] : s.per_note) notes[note.empty() ? "none" : note] += n;
  for (const auto& [note, n] : bounded(notes, kNotes)) w.sample(n, "note", note);

  w.family("audit_records_malformed_total", "counter", "Entries of the audit list that are no audit record.");
  w.sample(s.malformed);

  w.family("findings", "gauge", "Open findings of the records and the mapping, by kind.");
  for (const auto& [kind, n] : bounded(s.findings, kFindingKinds)) w.sample(n, "kind", kind);

  w.family("mapping_service_up", "gauge", "1 when the last read of the mapping service succeeded.");
  // The explicit type selects the integer overload; a plain unsigned would be ambiguous between it
  // and the double one.
  w.sample(std::uint64_t{s.service_up ? 1U : 0U});

  w.family("mapping_service_last_good_read_age_seconds", "gauge",
           "Seconds since the last good read of the mapping service (none before the first).");
  // Without a value the family keeps its HELP and TYPE lines but has no sample, so the -1 marker
  // is never exported as an age.
  if (s.since_good_read >= 0) w.sample(s.since_good_read);

  w.family(
      "newest_record_age_seconds", "gauge",
      "Seconds from the newest audit record's time to now, on the records' clock (none before a record).");
  if (s.newest_record_age >= 0) w.sample(s.newest_record_age);

  w.family("mapping_rows", "gauge", "Rows of the mapping, at its last read.");
  if (s.mapping_known) w.sample(s.mapping_rows_loaded);
  w.family("mapping_rows_left", "gauge", "Rows of the mapping whose batch has no audit record yet.");
  if (s.mapping_known) w.sample(s.mapping_rows_left);

  // Without blocks the family is left out entirely, header lines included.
  if (!s.block_addresses_left.empty()) {
    w.family("address_block_addresses_left", "gauge", "Addresses left in each address block.");
    for (const auto& [block, n] : s.block_addresses_left) w.sample(n, "block", block);
  }
  return w.finish();
}

// Depends on no check, so a failing mapping service does not change this answer.
HealthAnswer live_answer(bool verbose) {
  return {200, verbose ? "serving: ok\nlive\n" : "live\n"};
}

// A failed last read means 503 however recent the last good one. Otherwise the age decides, with
// the limit included: at an interval of 30, an age of 30 is ready and 30.5 is not.
HealthAnswer ready_answer(bool service_up, double since_good_read, double interval, bool verbose) {
  std::string check;
  bool ok = false;
  if (!service_up) {
    check = since_good_read < 0
                ? "mapping-service: failed, no good read yet"
                : "mapping-service: failed, last good read " + seconds_text(since_good_read) + " s ago";
  } else if (since_good_read < 0 || since_good_read > interval) {
    check = "mapping-service: no good read within " + seconds_text(interval) + " s";
  } else {
    ok = true;
    check = "mapping-service: ok, last good read " + seconds_text(since_good_read) + " s ago";
  }
  HealthAnswer a;
  a.status = ok ? 200 : 503;
  a.body = verbose ? check + "\n" : "";
  a.body += ok ? "ready\n" : "not ready\n";
  return a;
}

}  // namespace provctl::serve
