// Reports in three forms with the same fields: an aligned table for a terminal, CSV (one
// block per section, a header row each, the section in the first column, a blank line
// between; or one table, see Report::csv_one_table) and JSON (one object, a member per
// section, each row an object keyed by the column names). Every value carries its type
// from where it is made: a text stays a text in every form, whatever it looks like.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

namespace provctl {

enum class Format { table, csv, json };

// Binds --format to a command.
Format parse_format(const std::string& text);

// What a column holds: texts, or counts (right-aligned; numbers in JSON).
enum class ColumnType { text, count };

struct Column {
  std::string name;
  ColumnType type = ColumnType::text;
};

// No figure: a count nobody knows (empty in a table and CSV, null in JSON).
struct Unknown {
  bool operator==(const Unknown&) const = default;
};

// A cell: a text in a text column; a count, or Unknown, in a count column.
using Cell = std::variant<std::string, std::uint64_t, Unknown>;

struct Section {
  std::string name;  // JSON member and table title
  std::vector<Column> columns;
  std::vector<std::vector<Cell>> rows;
};

// A summary value: a text, a count, or a list of words (blank-joined in a table and CSV,
// an array in JSON).
using SummaryValue = std::variant<std::string, std::uint64_t, std::vector<std::string>>;

struct SummaryItem {
  std::string name;
  SummaryValue value;
};

struct Report {
  std::vector<SummaryItem> summary;  // shown first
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
