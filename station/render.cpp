#include "render.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace provctl {

Format parse_format(const std::string& text) {
  if (text == "csv") return Format::csv;
  if (text == "json") return Format::json;
  return Format::table;
}

std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

namespace {

bool looks_numeric(const std::string& s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void render_table(const Report& report, std::FILE* out) {
  for (const auto& [k, v] : report.summary) std::fprintf(out, "%s: %s\n", k.c_str(), v.c_str());
  for (const auto& s : report.sections) {
    std::fprintf(out, "\n%s\n", s.name.c_str());
    if (s.rows.empty()) {
      std::fprintf(out, "  (none)\n");
      continue;
    }
    std::vector<std::size_t> width(s.columns.size());
    for (std::size_t c = 0; c < s.columns.size(); ++c) width[c] = s.columns[c].size();
    for (const auto& row : s.rows) {
      for (std::size_t c = 0; c < row.size() && c < width.size(); ++c)
        width[c] = std::max(width[c], row[c].size());
    }
    auto line = [&](const std::vector<std::string>& cells) {
      std::string text = " ";
      for (std::size_t c = 0; c < s.columns.size(); ++c) {
        const std::string& cell = c < cells.size() ? cells[c] : std::string();
        const std::string pad(width[c] - cell.size(), ' ');
        const bool right = c < s.numeric.size() && s.numeric[c];
        text.push_back(' ');
        if (right) text.append(pad);
        text.append(cell);
        if (!right && c + 1 < s.columns.size()) text.append(pad);
      }
      std::fprintf(out, "%s\n", text.c_str());
    };
    line(s.columns);
    for (const auto& row : s.rows) line(row);
  }
}

void render_csv(const Report& report, std::FILE* out) {
  bool first = true;
  if (!report.summary.empty()) {
    std::fprintf(out, "name,value\n");
    for (const auto& [k, v] : report.summary)
      std::fprintf(out, "%s,%s\n", csv_field(k).c_str(), csv_field(v).c_str());
    first = false;
  }
  for (const auto& s : report.sections) {
    if (!first) std::fprintf(out, "\n");
    first = false;
    std::string header = "section";
    for (const auto& c : s.columns) header.append(",").append(csv_field(c));
    std::fprintf(out, "%s\n", header.c_str());
    for (const auto& row : s.rows) {
      std::string text = csv_field(s.name);
      for (const auto& cell : row) text.append(",").append(csv_field(cell));
      std::fprintf(out, "%s\n", text.c_str());
    }
  }
}

void render_json(const Report& report, std::FILE* out) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  nlohmann::ordered_json summary = nlohmann::ordered_json::object();
  for (const auto& [k, v] : report.summary) {
    if (looks_numeric(v)) {
      summary[k] = std::stoull(v);
    } else {
      summary[k] = v;
    }
  }
  doc["summary"] = std::move(summary);
  for (const auto& s : report.sections) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& row : s.rows) {
      nlohmann::ordered_json obj = nlohmann::ordered_json::object();
      for (std::size_t c = 0; c < s.columns.size() && c < row.size(); ++c) {
        const bool numeric = c < s.numeric.size() && s.numeric[c];
        if (numeric && looks_numeric(row[c])) {
          obj[s.columns[c]] = std::stoull(row[c]);
        } else if (numeric && row[c].empty()) {
          obj[s.columns[c]] = nullptr;  // a figure nobody knows
        } else {
          obj[s.columns[c]] = row[c];
        }
      }
      rows.push_back(std::move(obj));
    }
    doc[s.name] = std::move(rows);
  }
  // Replaced, never thrown on: every text shown is made printable first anyway.
  const std::string text = doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::fprintf(out, "%s\n", text.c_str());
}

}  // namespace

void render(const Report& report, Format format, std::FILE* out) {
  switch (format) {
    case Format::table:
      render_table(report, out);
      break;
    case Format::csv:
      render_csv(report, out);
      break;
    case Format::json:
      render_json(report, out);
      break;
  }
}

}  // namespace provctl
