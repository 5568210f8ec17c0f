/*
 * Writes a Report to a C stream as a table, CSV or JSON. render picks one of three writers, which
 * leave the report unchanged; keep_only_section narrows a report beforehand by dropping sections
 * and setting without_summary. Cells are text throughout: a section's numeric flags choose right
 * alignment in the table and a number or null in JSON, and CSV ignores them.
 */
#include "render.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace provctl {

// Any other text, the empty one included, gives the table, so a misspelt format has to be refused
// before this call.
Format parse_format(const std::string& text) {
  if (text == "csv") return Format::csv;
  if (text == "json") return Format::json;
  return Format::table;
}

std::string csv_field(const std::string& text) {
  // Only a comma, a quote, CR or LF calls for quoting, and inner quotes are doubled: a"b becomes
  // "a""b".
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

// Digits only: an empty text, "-5" and "1.5" are no numbers here and so stay strings in JSON.
bool looks_numeric(const std::string& s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void render_table(const Report& report, std::FILE* out) {
  // first is true until something is printed, so a blank line separates a section from what
  // precedes it but never opens the output.
  bool first = true;
  if (!report.without_summary) {
    for (const auto& [k, v] : report.summary) std::fprintf(out, "%s: %s\n", k.c_str(), v.c_str());
    first = false;
  }
  for (const auto& s : report.sections) {
    std::fprintf(out, first ? "%s\n" : "\n%s\n", s.name.c_str());
    first = false;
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
        // width[c] is the largest size in the column, header included, so this subtraction cannot
        // wrap below zero.
        const std::string pad(width[c] - cell.size(), ' ');
        // numeric may be shorter than columns or empty; a column without a flag is aligned left.
        const bool right = c < s.numeric.size() && s.numeric[c];
        text.push_back(' ');
        if (right) text.append(pad);
        text.append(cell);
        // The last column is not padded on the right, so no padding trails the line.
        if (!right && c + 1 < s.columns.size()) text.append(pad);
      }
      std::fprintf(out, "%s\n", text.c_str());
    };
    line(s.columns);
    for (const auto& row : s.rows) line(row);
  }
}

// The summary as a section of name and value rows.
Section summary_section(const Report& report) {
  Section s{kSummarySection, {"name", "value"}, {false, false}, {}};
  for (const auto& [k, v] : report.summary) s.rows.push_back({k, v});
  return s;
}

void csv_line(const std::vector<std::string>& cells, std::FILE* out) {
  std::string text;
  for (std::size_t i = 0; i < cells.size(); ++i) text.append(i == 0 ? "" : ",").append(csv_field(cells[i]));
  std::fprintf(out, "%s\n", text.c_str());
}

void render_csv(const Report& report, std::FILE* out) {
  std::vector<const Section*> sections;
  // Has to live as long as sections, which holds its address; the loops below also recognise the
  // summary by that address.
  const Section summary = summary_section(report);
  if (!report.without_summary && !report.summary.empty()) sections.push_back(&summary);
  for (const auto& s : report.sections) sections.push_back(&s);
  // A hidden or empty summary was not added, so a report narrowed to one section ends here,
  // without a section column.
  if (sections.size() == 1) {
    csv_line(sections[0]->columns, out);
    for (const auto& row : sections[0]->rows) csv_line(row, out);
    return;
  }
  if (!report.csv_one_table) {
    bool first = true;
    for (const Section* s : sections) {
      if (!first) std::fprintf(out, "\n");
      first = false;
      // The summary block keeps its own name and value header; the other blocks get the section
      // name in front of both header and rows.
      std::vector<std::string> header = {s == &summary ? "name" : "section"};
      if (s == &summary) {
        header = s->columns;
      } else {
        header.insert(header.end(), s->columns.begin(), s->columns.end());
      }
      csv_line(header, out);
      for (const auto& row : s->rows) {
        std::vector<std::string> cells;
        if (s != &summary) cells.push_back(s->name);
        cells.insert(cells.end(), row.begin(), row.end());
        csv_line(cells, out);
      }
    }
    return;
  }
  // One table: the columns of every section, each name once, in the order they appear.
  std::vector<std::string> columns = {"section"};
  // at[i][c] is the place in the joint header of column c of section i. Sections with {time,
  // batch} and {batch, mac} give section, time, batch, mac, so the second one's places are {2, 3}.
  std::vector<std::vector<std::size_t>> at(sections.size());
  for (std::size_t i = 0; i < sections.size(); ++i) {
    for (const auto& c : sections[i]->columns) {
      auto it = std::find(columns.begin(), columns.end(), c);
      // insert returns a valid iterator to the new name; the old one may dangle once the vector
      // grows.
      if (it == columns.end()) it = columns.insert(columns.end(), c);
      at[i].push_back(static_cast<std::size_t>(it - columns.begin()));
    }
  }
  csv_line(columns, out);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    for (const auto& row : sections[i]->rows) {
      // Cells start empty, so a row has the full header width even where its section lacks a
      // column.
      std::vector<std::string> cells(columns.size());
      cells[0] = sections[i]->name;
      for (std::size_t c = 0; c < row.size() && c < at[i].size(); ++c) cells[at[i][c]] = row[c];
      csv_line(cells, out);
    }
  }
}

void render_json(const Report& report, std::FILE* out) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  nlohmann::ordered_json summary = nlohmann::ordered_json::object();
  for (const auto& [k, v] : report.summary) {
    const auto& lists = report.summary_lists;
    // Tested before looks_numeric, so a list of the single word "12" is still an array, and an
    // empty list is [].
    if (std::find(lists.begin(), lists.end(), k) != lists.end()) {
      nlohmann::ordered_json words = nlohmann::ordered_json::array();
      // Repeated blanks give no empty words: in "a  b" the second blank is found at pos itself and
      // skipped. The last word has no blank after it, so min turns npos into the end of the text.
      for (std::size_t pos = 0; pos < v.size();) {
        const std::size_t end = std::min(v.find(' ', pos), v.size());
        if (end > pos) words.push_back(v.substr(pos, end - pos));
        pos = end + 1;
      }
      summary[k] = std::move(words);
    } else if (looks_numeric(v)) {
      summary[k] = std::stoull(v);
    } else {
      summary[k] = v;
    }
  }
  if (!report.without_summary) doc["summary"] = std::move(summary);
  for (const auto& s : report.sections) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& row : s.rows) {
      nlohmann::ordered_json obj = nlohmann::ordered_json::object();
      for (std::size_t c = 0; c < s.columns.size() && c < row.size(); ++c) {
        const bool numeric = c < s.numeric.size() && s.numeric[c];
        // Text other than digits in a numeric column, unless empty, falls through to the last
        // branch and stays a string.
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

bool keep_only_section(Report& report, const std::string& name) {
  // Succeeds for every report, since the summary is no entry of sections.
  if (name == kSummarySection) {
    report.sections.clear();
    report.without_summary = false;
    return true;
  }
  for (auto& s : report.sections) {
    if (s.name != name) continue;
    // Moved out first, because clear destroys the element s refers to. The loop's iterators are
    // invalid after that, so the function returns without another step.
    Section kept = std::move(s);
    report.sections.clear();
    report.sections.push_back(std::move(kept));
    report.without_summary = true;
    return true;
  }
  // The report is unchanged here, so the caller can still list its section names in an error
  // message.
  return false;
}

std::string section_names(const Report& report) {
  std::string names = kSummarySection;
  for (const auto& s : report.sections) names += ", " + s.name;
  return names;
}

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
