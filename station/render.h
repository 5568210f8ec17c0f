// Reports in three forms with the same fields: an aligned table for a terminal, CSV (one
// block per section, a header row each, the section in the first column, a blank line
// between; or one table, see Report::csv_one_table) and JSON (one object, a member per
// section, each row an object keyed by the column names; a list is an array).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace provctl {

enum class Format { table, csv, json };

// Binds --format to a command.
Format parse_format(const std::string& text);

struct Section {
  std::string name;  // JSON member and table title
  std::vector<std::string> columns;
  std::vector<bool> numeric;  // per column: a number in JSON (null when empty)
  std::vector<std::vector<std::string>> rows;
};

struct Report {
  std::vector<std::pair<std::string, std::string>> summary;  // shown first; numbers stay text
  // Summary members whose value is a list of words joined by blanks: an array in JSON.
  std::vector<std::string> summary_lists;
  std::vector<Section> sections;
  bool without_summary = false;  // only sections are shown
  // CSV as one table for a spreadsheet: one header row with the columns of every section
  // (each name once), every row with its section in the first column. A report of one
  // section alone has only its own columns either way.
  bool csv_one_table = false;
};

inline constexpr const char* kSummarySection = "summary";

// Keeps only the section of that name ("summary": the summary alone). False when the
// report has no such section.
bool keep_only_section(Report& report, const std::string& name);
// The names --section takes for this report.
std::string section_names(const Report& report);

void render(const Report& report, Format format, std::FILE* out);

// One CSV field, quoted when it must be.
std::string csv_field(const std::string& text);

}  // namespace provctl
