/*
 * Writes a Report to a stream as an aligned table, CSV or JSON. render picks the writer; each
 * writer walks the summary and then the sections, and passes every value through a visitor, AsText
 * for the table and CSV or AsJson for JSON, so the stored type and not the look of a value decides
 * its form. A caller that wants one section narrows the report with keep_only_section first, and
 * the writers then obey without_summary. The writers match a row's cells to the columns by
 * position.
 */
#include "render.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace provctl {

// Any text but csv and json gives the table, so a misspelling must be refused before this call, as
// the report command does with its IsMember check.
Format parse_format(const std::string& text) {
  if (text == "csv") return Format::csv;
  if (text == "json") return Format::json;
  return Format::table;
}

// Quotes go round a text only if it holds a comma, a quote or a line end, and a quote inside is
// doubled: a"b becomes "a""b". An empty text stays empty, without quotes.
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

// A cell or a summary value as it reads in a table and in CSV.
struct AsText {
  std::string operator()(const std::string& text) const { return text; }
  std::string operator()(std::uint64_t count) const { return std::to_string(count); }
  std::string operator()(Unknown) const { return {}; }
  std::string operator()(const std::vector<std::string>& words) const {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) out.append(i == 0 ? "" : " ").append(words[i]);
    return out;
  }
};

// Serves both Cell and SummaryValue, as AsText has an overload for each alternative of the two. A
// new alternative needs its own overload here and in AsJson.
template <typename Value>
std::string text_of(const Value& value) {
  return std::visit(AsText{}, value);
}

// The same in JSON: a text stays a string, a count is a number, an unknown one null.
struct AsJson {
  nlohmann::ordered_json operator()(const std::string& text) const { return text; }
  nlohmann::ordered_json operator()(std::uint64_t count) const { return count; }
  nlohmann::ordered_json operator()(Unknown) const { return nullptr; }
  nlohmann::ordered_json operator()(const std::vector<std::string>& words) const {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& w : words) list.push_back(w);
    return list;
  }
};

// The columns a text takes on a terminal: its UTF-8 continuation bytes take none.
std::size_t columns_of(const std::string& text) {
  std::size_t n = 0;
  // A byte whose top two bits are 10 continues a character: of the two bytes C3 A9 only the first
  // is counted.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::vector<std::string> header_of(const Section& s) {
  std::vector<std::string> names;
  names.reserve(s.columns.size());
  for (const auto& c : s.columns) names.push_back(c.name);
  return names;
}

std::vector<std::string> texts_of(const std::vector<Cell>& row) {
  std::vector<std::string> cells;
  cells.reserve(row.size());
  for (const auto& c : row) cells.push_back(text_of(c));
  return cells;
}

void render_table(const Report& report, std::FILE* out) {
  bool first = true;
  if (!report.without_summary) {
    for (const auto& item : report.summary) {
      std::fprintf(out, "%s: %s\n", item.name.c_str(), text_of(item.value).c_str());
    }
    first = false;
  }
  for (const auto& s : report.sections) {
    // The blank line goes before a title, not after a section. The first title goes without one
    // only when the summary is left out.
    std::fprintf(out, first ? "%s\n" : "\n%s\n", s.name.c_str());
    first = false;
    if (s.rows.empty()) {
      std::fprintf(out, "  (none)\n");
      continue;
    }
    const std::vector<std::string> header = header_of(s);
    std::vector<std::size_t> width(s.columns.size());
    for (std::size_t c = 0; c < s.columns.size(); ++c) width[c] = columns_of(header[c]);
    // Every row must be measured before the first line goes out. The texts are made again for
    // printing instead of being kept. Cells beyond the declared columns are ignored here and in
    // line.
    for (const auto& row : s.rows) {
      for (std::size_t c = 0; c < row.size() && c < width.size(); ++c)
        width[c] = std::max(width[c], columns_of(text_of(row[c])));
    }
    auto line = [&](const std::vector<std::string>& cells) {
      std::string text = " ";
      for (std::size_t c = 0; c < s.columns.size(); ++c) {
        // A row shorter than the columns is filled up with empty cells.
        const std::string& cell = c < cells.size() ? cells[c] : std::string();
        // The subtraction is unsigned and cannot wrap, because the width is the largest of the
        // header and all cells of the column. In a column 5 wide, the count 42 gets 3 blanks
        // before it and the text ab gets 3 after it.
        const std::string pad(width[c] - columns_of(cell), ' ');
        const bool right = s.columns[c].type == ColumnType::count;
        text.push_back(' ');
        if (right) text.append(pad);
        text.append(cell);
        // The last column gets no fill on its right, so lines do not end in a run of blanks.
        if (!right && c + 1 < s.columns.size()) text.append(pad);
      }
      std::fprintf(out, "%s\n", text.c_str());
    };
    line(header);
    for (const auto& row : s.rows) line(texts_of(row));
  }
}

void csv_line(const std::vector<std::string>& cells, std::FILE* out) {
  std::string text;
  for (std::size_t i = 0; i < cells.size(); ++i) text.append(i == 0 ? "" : ",").append(csv_field(cells[i]));
  std::fprintf(out, "%s\n", text.c_str());
}

// A block of CSV: its name, its header and its rows, each turned into texts only as it is
// written (a report's sections may hold a million rows).
struct CsvBlock {
  std::string name;
  std::vector<std::string> columns;
  const Section* section = nullptr;  // none: the summary
  const Report* report = nullptr;

  // Both methods read through the pointers, so the report must outlive the block and stay
  // unchanged meanwhile.
  std::size_t size() const { return section != nullptr ? section->rows.size() : report->summary.size(); }
  std::vector<std::string> row(std::size_t i) const {
    if (section != nullptr) return texts_of(section->rows[i]);
    const SummaryItem& item = report->summary[i];
    return {item.name, text_of(item.value)};
  }
};

// An empty summary makes no block here, while JSON shows it as an empty object. With no block at
// all, the one-table form still writes its header, the word section, and the other form writes
// nothing.
void render_csv(const Report& report, std::FILE* out) {
  std::vector<CsvBlock> blocks;
  if (!report.without_summary && !report.summary.empty()) {
    // The summary as a section of name and value rows.
    blocks.push_back(CsvBlock{kSummarySection, {"name", "value"}, nullptr, &report});
  }
  for (const auto& s : report.sections) blocks.push_back(CsvBlock{s.name, header_of(s), &s, &report});
  // A single block needs no section column to tell its rows apart, whichever layout was asked for.
  if (blocks.size() == 1) {
    csv_line(blocks[0].columns, out);
    for (std::size_t r = 0; r < blocks[0].size(); ++r) csv_line(blocks[0].row(r), out);
    return;
  }
  if (!report.csv_one_table) {
    bool first = true;
    for (const CsvBlock& b : blocks) {
      if (!first) std::fprintf(out, "\n");
      first = false;
      // The summary's block keeps just name and value; the section column is added to the blocks
      // of real sections.
      const bool summary = b.section == nullptr;
      std::vector<std::string> header;
      if (!summary) header.push_back("section");
      header.insert(header.end(), b.columns.begin(), b.columns.end());
      csv_line(header, out);
      for (std::size_t r = 0; r < b.size(); ++r) {
        std::vector<std::string> cells;
        if (!summary) cells.push_back(b.name);
        const std::vector<std::string> row = b.row(r);
        cells.insert(cells.end(), row.begin(), row.end());
        csv_line(cells, out);
      }
    }
    return;
  }
  // One table: the columns of every section, each name once, in the order they appear.
  std::vector<std::string> columns = {"section"};
  // at[i][c] is the place of block i's column c in the shared header. With a summary, per_day
  // (day, count) and per_note (note, count) the header is section,name,value,day,count,note, and
  // per_note maps to 5 and 4.
  std::vector<std::vector<std::size_t>> at(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    for (const auto& c : blocks[i].columns) {
      auto it = std::find(columns.begin(), columns.end(), c);
      // insert may move the storage, so the iterator it returns replaces the old one before the
      // place is computed.
      if (it == columns.end()) it = columns.insert(columns.end(), c);
      at[i].push_back(static_cast<std::size_t>(it - columns.begin()));
    }
  }
  csv_line(columns, out);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    for (std::size_t r = 0; r < blocks[i].size(); ++r) {
      const std::vector<std::string> row = blocks[i].row(r);
      std::vector<std::string> cells = {blocks[i].name};
      // Columns this block lacks stay empty, so every line has as many fields as the header.
      cells.resize(columns.size());
      for (std::size_t c = 0; c < row.size() && c < at[i].size(); ++c) cells[at[i][c]] = row[c];
      csv_line(cells, out);
    }
  }
}

// The whole document is built in memory before anything is written, unlike CSV. ordered_json keeps
// members in the order they were added.
void render_json(const Report& report, std::FILE* out) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (!report.without_summary) {
    nlohmann::ordered_json summary = nlohmann::ordered_json::object();
    for (const auto& item : report.summary) summary[item.name] = std::visit(AsJson{}, item.value);
    doc["summary"] = std::move(summary);
  }
  for (const auto& s : report.sections) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& row : s.rows) {
      nlohmann::ordered_json obj = nlohmann::ordered_json::object();
      // A row shorter than the columns simply lacks the last members.
      for (std::size_t c = 0; c < s.columns.size() && c < row.size(); ++c) {
        obj[s.columns[c].name] = std::visit(AsJson{}, row[c]);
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

// Changes the report for good, so whatever needs the other sections must be read first. The
// summary's name is tested before the sections. When nothing matches, the report is untouched and
// section_names can still list every choice.
bool keep_only_section(Report& report, const std::string& name) {
  if (name == kSummarySection) {
    report.sections.clear();
    report.without_summary = false;
    return true;
  }
  for (auto& s : report.sections) {
    if (s.name != name) continue;
    // Moved out before clear, which destroys the element s refers to; the return then leaves the
    // loop before s is used again.
    Section kept = std::move(s);
    report.sections.clear();
    report.sections.push_back(std::move(kept));
    report.without_summary = true;
    return true;
  }
  return false;
}

std::string section_names(const Report& report) {
  std::string names = kSummarySection;
  for (const auto& s : report.sections) names += ", " + s.name;
  return names;
}

// Does not flush the stream; report's run does that itself before it writes to standard error.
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
