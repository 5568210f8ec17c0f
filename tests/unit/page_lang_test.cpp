// The dashboard page's language: the Accept-Language lookup, the switch's cookie over it,
// the station's default, and the page's <html lang>.
#include "page_lang.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace serve = provctl::serve;
using serve::PageLang;

struct LangCase {
  const char* accept;
  const char* cookie;
  PageLang station_default;
  PageLang expected;
};

TEST(PageLang, LooksUpTheHeaderLetsTheCookieWinAndFallsBackToTheStationDefault) {
  const PageLang en = PageLang::en;
  const PageLang zh = PageLang::zh;
  const LangCase cases[] = {
      // The ranges that mean Simplified Chinese, in any case.
      {"zh", "", en, zh},
      {"zh-CN", "", en, zh},
      {"zh-cn,zh;q=0.9", "", en, zh},
      {"zh-SG", "", en, zh},
      {"zh-Hans", "", en, zh},
      {"zh-Hans-CN", "", en, zh},
      {"ZH-HANS-SG", "", en, zh},
      {"zh-x-line", "", en, zh},  // a private-use subtag is cut with its singleton
      // English, any region.
      {"en", "", zh, en},
      {"en-US,en;q=0.9", "", zh, en},
      {"en-GB", "", zh, en},
      // The first range that looks up wins, by weight and then by order.
      {"zh-CN;q=0.5, en;q=0.9", "", zh, en},
      {"en;q=0.5, zh-CN", "", en, zh},
      {"de-DE, zh-CN;q=0.8, en;q=0.7", "", en, zh},
      {"fr, en-US;q=0.1", "", zh, en},
      {"en;q=0.8, zh;q=0.8", "", zh, en},
      // Neither: the station's default.
      {"", "", en, en},
      {"", "", zh, zh},
      {"de-DE, fr;q=0.9", "", zh, zh},
      {"*", "", zh, zh},
      {"ja, *;q=0.1", "", en, en},
      // The traditional script is not served as Simplified.
      {"zh-TW", "", en, en},
      {"zh-Hant-HK", "", en, en},
      {"zh-HK, en;q=0.5", "", zh, en},
      {"zh-MO", "", zh, zh},
      // A weight of 0 refuses; a range with a malformed weight is ignored.
      {"zh;q=0, en;q=0.1", "", zh, en},
      {"zh;q=0.000", "", en, en},
      {"zh;q=2, en;q=0.5", "", zh, en},
      {"zh;q=abc", "", en, en},
      {"zh;level=1", "", en, en},
      {"zh;q=0.12345", "", en, en},
      // Not a language at all.
      {"zhx", "", en, en},
      {"z", "", en, en},
      {",,;,", "", zh, zh},
      // The switch's cookie wins over the header and the default; an unknown value does not.
      {"en-US", "lang=zh", en, zh},
      {"zh-CN", "session=abc; lang=en", zh, en},
      {"zh-CN", "lang=fr", en, zh},
      {"", "lang=", zh, zh},
      {"", "xlang=en", zh, zh},
  };
  for (const LangCase& c : cases) {
    EXPECT_EQ(serve::negotiate_page_lang(c.accept, c.cookie, c.station_default), c.expected)
        << "Accept-Language: " << c.accept << " / Cookie: " << c.cookie;
  }
}

TEST(PageLang, ParsesTheOptionAndNamesThePageLanguage) {
  EXPECT_EQ(serve::parse_page_lang("zh"), PageLang::zh);
  EXPECT_EQ(serve::parse_page_lang("en"), PageLang::en);
  for (const char* bad : {"", "ZH", "zh-CN", "english", "fr"})
    EXPECT_FALSE(serve::parse_page_lang(bad)) << bad;
  EXPECT_STREQ(serve::page_lang_tag(PageLang::zh), "zh-CN");
  EXPECT_STREQ(serve::page_lang_tag(PageLang::en), "en");
  const std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head></head></html>";
  EXPECT_EQ(serve::page_in_lang(page, PageLang::zh),
            "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head></head></html>");
  EXPECT_EQ(serve::page_in_lang(page, PageLang::en), page);
}

}  // namespace
