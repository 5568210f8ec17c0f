// What the dashboard takes from a request, on arbitrary bytes: the UTF-8 check splits
// (well-formed text stays well-formed exactly when both halves do, cut before a byte that
// starts a character), the records query yields only limits in range, the Bearer and
// cookie readers return parts of their header without blanks around them, a listen
// address parses to a port in range, and a token is one line without controls or blanks
// around it; an Accept header picks one of the two metrics formats, and the OpenMetrics one
// only when it names it; the page's language is the station's default only when the header
// names neither, the switch's cookie always wins, and the page keeps its bytes but its lang.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "page_lang.h"
#include "serve_auth.h"
#include "serve_metrics.h"
#include "serve_request.h"

namespace serve = provctl::serve;

namespace {

bool within(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

bool blank_edged(std::string_view s) {
  return !s.empty() && (s.front() == ' ' || s.back() == ' ' || s.front() == '\t' || s.back() == '\t');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string_view all(text);

  const bool valid = serve::valid_utf8(all);
  for (std::size_t cut = 0; cut <= all.size(); ++cut) {
    if (cut < all.size() && (static_cast<unsigned char>(all[cut]) & 0xC0U) == 0x80U) continue;
    FUZZ_CHECK(valid == (serve::valid_utf8(all.substr(0, cut)) && serve::valid_utf8(all.substr(cut))));
  }

  const std::size_t amp = all.find('&');
  const std::optional<std::string> limit(std::string(all.substr(0, amp)));
  const std::optional<std::string> before =
      amp == std::string_view::npos ? std::nullopt
                                    : std::optional<std::string>(std::string(all.substr(amp + 1)));
  std::string error;
  const auto q = serve::parse_records_query(limit, before, error);
  if (q) {
    FUZZ_CHECK(q->limit >= 1 && q->limit <= serve::kRecordsMax);
  } else {
    FUZZ_CHECK(!error.empty());
  }

  const auto token = serve::bearer_token(all);
  if (token) FUZZ_CHECK(!token->empty() && within(*token, all) && !blank_edged(*token));
  const auto cookie = serve::cookie_value(all, serve::kSessionCookie);
  if (cookie) FUZZ_CHECK(within(*cookie, all) && !blank_edged(*cookie));

  error.clear();
  const auto listen = serve::parse_listen(all, error);
  if (listen) {
    FUZZ_CHECK(listen->port >= 0 && listen->port <= 65535 && !listen->host.empty());
  } else {
    FUZZ_CHECK(!error.empty());
  }

  error.clear();
  const auto t = serve::token_from_text(all, error);
  if (t) {
    FUZZ_CHECK(!t->empty() && !blank_edged(*t));
    for (const char c : *t) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  }
  const serve::MetricsFormat format = serve::metrics_format(all);
  FUZZ_CHECK(format == serve::MetricsFormat::prometheus_text || format == serve::MetricsFormat::openmetrics);
  if (format == serve::MetricsFormat::openmetrics) {
    std::string lower(all);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    FUZZ_CHECK(lower.find("application/openmetrics-text") != std::string::npos);
  }
  using serve::PageLang;
  const PageLang by_en = serve::negotiate_page_lang(all, "", PageLang::en);
  const PageLang by_zh = serve::negotiate_page_lang(all, "", PageLang::zh);
  if (by_en != by_zh) FUZZ_CHECK(by_en == PageLang::en && by_zh == PageLang::zh);
  FUZZ_CHECK(serve::negotiate_page_lang(all, "lang=zh", PageLang::en) == PageLang::zh);
  FUZZ_CHECK(serve::negotiate_page_lang(all, "a=b; lang=en", PageLang::zh) == PageLang::en);
  FUZZ_CHECK(serve::negotiate_page_lang(all, all, PageLang::en) ==
             serve::negotiate_page_lang(all, all, PageLang::en));
  const std::string zh_page = serve::page_in_lang(all, PageLang::zh);
  FUZZ_CHECK(zh_page.size() == all.size() || zh_page.size() == all.size() + 3);
  FUZZ_CHECK(serve::page_in_lang(all, PageLang::en) == text);
  return 0;
}
