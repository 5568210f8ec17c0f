/*
 * Chooses the language of a served page and writes it into the page's html tag. A valid cookie
 * wins, then the ranges of Accept-Language from the highest weight down, then the station's
 * default; a malformed cookie or range is passed over for the next source.
 */
#include "page_lang.h"

#include <algorithm>
#include <vector>

#include "serve_auth.h"

namespace provctl::serve {

namespace {

// At most this many ranges of one header are looked at.
constexpr std::size_t kMaxRanges = 32;

// Language tags ignore case; only ASCII letters are changed, whatever the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A weight as "q=0.8": thousandths, or -1 when it is no weight.
int parse_weight(std::string_view q) {
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return -1;
  int whole = q[0] - '0';
  int frac = 0;
  int digits = 0;
  if (q.size() > 1) {
    // One digit, a dot and up to three decimals make at most five characters.
    if (q[1] != '.' || q.size() > 5) return -1;
    for (std::size_t i = 2; i < q.size(); ++i) {
      if (q[i] < '0' || q[i] > '9') return -1;
      frac = frac * 10 + (q[i] - '0');
      ++digits;
    }
  }
  // Pads to thousandths: 0.8 gives 8, then 800; 0.05 gives 5, then 50. 1.001 comes to 1001 and is
  // refused.
  for (; digits < 3; ++digits) frac *= 10;
  const int w = whole * 1000 + frac;
  return w > 1000 ? -1 : w;
}

// The language a range looks up to (RFC 4647 3.4: the range is cut from its end, subtag
// by subtag, until it names a tag served), or nullopt.
std::optional<PageLang> lookup(std::string range) {
  if (range.empty() || range == "*") return std::nullopt;
  for (const char* traditional : {"zh-hant", "zh-tw", "zh-hk", "zh-mo"}) {
    const std::string_view t(traditional);
    // Tested before the cutting below, which would shorten zh-tw to zh and serve that page. The
    // dash test lets zh-tw-x match but not zh-twx.
    if (range.compare(0, t.size(), t) == 0 && (range.size() == t.size() || range[t.size()] == '-'))
      return std::nullopt;
  }
  for (;;) {
    if (range == "zh" || range == "zh-cn" || range == "zh-sg" || range == "zh-hans") return PageLang::zh;
    if (range == "en") return PageLang::en;
    // zh-hans-sg is cut to zh-hans and matches; en-a-bbb is cut to en-a, then to en. Each pass
    // shortens range, so the loop ends.
    std::size_t dash = range.rfind('-');
    if (dash == std::string::npos) return std::nullopt;
    range.resize(dash);
    // A single-letter subtag left at the end goes with the one cut after it.
    dash = range.rfind('-');
    if (dash != std::string::npos && dash + 2 == range.size()) range.resize(dash);
  }
}

}  // namespace

std::optional<PageLang> parse_page_lang(std::string_view text) {
  if (text == "zh") return PageLang::zh;
  if (text == "en") return PageLang::en;
  return std::nullopt;
}

const char* page_lang_tag(PageLang lang) {
  return lang == PageLang::zh ? "zh-CN" : "en";
}

PageLang negotiate_page_lang(std::string_view accept_language, std::string_view cookie_header,
                             PageLang station_default) {
  if (const auto chosen = cookie_value(cookie_header, kLangCookie)) {
    if (const auto lang = parse_page_lang(*chosen)) return *lang;
  }
  struct Range {
    std::string tag;
    int weight;
  };
  std::vector<Range> ranges;
  std::size_t start = 0;
  // An empty header still gives one empty item, dropped below; end + 1 then passes the size and
  // stops the loop.
  while (start <= accept_language.size() && ranges.size() < kMaxRanges) {
    const std::size_t end = std::min(accept_language.find(',', start), accept_language.size());
    std::string_view item = trim(accept_language.substr(start, end - start));
    start = end + 1;
    int weight = 1000;
    // Whatever follows the first semicolon must be the weight alone; en;q=0.8;x=1 is ignored.
    if (const std::size_t semi = item.find(';'); semi != std::string_view::npos) {
      std::string_view param = trim(item.substr(semi + 1));
      item = trim(item.substr(0, semi));
      if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
      weight = parse_weight(trim(param.substr(2)));
      if (weight < 0) continue;  // no weight: the range is ignored
    }
    // Weight 0 marks a language the browser does not accept.
    if (weight == 0 || item.empty()) continue;
    ranges.push_back({lower(item), weight});
  }
  // The sort is stable, so equal weights keep the header's order. With "en;q=0.8, zh-TW, zh;q=0.9"
  // zh-TW comes first but finds nothing, and zh is chosen before en.
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const Range& a, const Range& b) { return a.weight > b.weight; });
  for (const Range& r : ranges) {
    if (const auto lang = lookup(r.tag)) return *lang;
  }
  return station_default;
}

std::string page_in_lang(std::string_view html, PageLang lang) {
  std::string out(html);
  constexpr std::string_view kOpen = "<html lang=\"en\">";
  const std::size_t at = out.find(kOpen);
  // A page without this exact tag is returned unchanged.
  if (at != std::string::npos)
    out.replace(at, kOpen.size(), std::string("<html lang=\"") + page_lang_tag(lang) + "\">");
  return out;
}

}  // namespace provctl::serve
