// The dashboard page's language: Simplified Chinese or English, chosen from the browser's
// Accept-Language (an RFC 4647 lookup over the two), unless the page's own switch left a
// cookie, and the station's default when the header names neither. Pure: no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace provctl::serve {

enum class PageLang { en, zh };

// The cookie the page's language switch sets.
inline constexpr std::string_view kLangCookie = "lang";

// "zh" or "en" (as --lang and the cookie give it); nullopt for anything else.
std::optional<PageLang> parse_page_lang(std::string_view text);

// The language tag of a page in lang, for Content-Language and <html lang>.
const char* page_lang_tag(PageLang lang);

// The language of the page: the cookie's when it names one, else the first range of
// accept_language (by weight, then order) that looks up to zh (zh, zh-CN, zh-SG,
// zh-Hans...) or en (en, en-...), else station_default. Ranges of the traditional script
// (zh-Hant, zh-TW, zh-HK, zh-MO) and the wildcard match neither.
PageLang negotiate_page_lang(std::string_view accept_language, std::string_view cookie_header,
                             PageLang station_default);

// The page's HTML with its <html lang="en"> naming lang instead.
std::string page_in_lang(std::string_view html, PageLang lang);

}  // namespace provctl::serve
