// Reports in three forms with the same fields: an aligned table for a terminal, CSV (one
// block per section, a header row each, a blank line between) and JSON (one object, a
// member per section, each row an object keyed by the column names).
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
  std::vector<Section> sections;
};

void render(const Report& report, Format format, std::FILE* out);

// One CSV field, quoted when it must be.
std::string csv_field(const std::string& text);

}  // namespace provctl
