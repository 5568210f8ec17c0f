// The board programs' session: the settings read once with the profile's defaults, a
// refused setting kept and reported by the first operation that comes to it (not at the
// start, where the operator would not look), and the interfaces file the flow works on.
#include "mapping/board_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "board_mapping.h"
#include "test_support.h"
#include "text/build_profile.h"

namespace {

using provtest::TableSource;

TEST(BoardSession, ARefusedSettingIsKeptAndReportedByTheFirstOperation) {
  const TableSource table{{{"REDIS_TLS", "yes"}}};
  const auto start = provtest::capture_output([&] {
    prov::BoardSession session(prov::kProfileFull, prov::kSiteDefaults, table.source());
    EXPECT_FALSE(session.settings_usable());
    ASSERT_NE(session.settings().error.variable, nullptr);
    EXPECT_STREQ(session.settings().error.variable, "REDIS_TLS");
    const auto op = provtest::capture_output([&] {
      EXPECT_EQ(session.mapping().audit_log(provtest::batch_text("Q1"),
                                            provtest::mac_text("90:A9:F7:F0:32:E8"), "legacy"),
                -1);
    });
    EXPECT_EQ(op.err, "[redis-audit] connect error: REDIS_TLS must be 0 or 1, not 'yes'\n");
    EXPECT_EQ(op.out, "");
  });
  EXPECT_EQ(start.err, "") << "the session itself prints nothing";
  EXPECT_EQ(start.out, "");
}

TEST(BoardSession, ReadsTheSourceOverTheProfilesDefaults) {
  const TableSource none{};
  const prov::BoardSession plain(prov::kProfileSecret, prov::kSiteDefaults, none.source());
  EXPECT_TRUE(plain.settings_usable());
  EXPECT_STREQ(plain.settings().pool, "batch_sn_mapping_kq");
  const TableSource pool{{{"REDIS_POOL", "line7_pool"}}};
  const prov::BoardSession chosen(prov::kProfileSecret, prov::kSiteDefaults, pool.source());
  EXPECT_TRUE(chosen.settings_usable());
  EXPECT_STREQ(chosen.settings().pool, "line7_pool");
}

TEST(BoardSession, AGivenInterfacesPathIsUsedAsItStandsElseTheBoardsDefault) {
  PROV_REQUIRE_PATH_SEAM();
  provtest::TempDir root;
  ::setenv(prov::kBoardRootEnv, root.path().c_str(), 1);
  const TableSource none{};
  const prov::BoardSession session(prov::kProfileBasicA, prov::kSiteDefaults, none.source());
  ::unsetenv(prov::kBoardRootEnv);
  EXPECT_STREQ(session.interfaces_path("./interfaces"), "./interfaces");
  EXPECT_EQ(std::string(session.interfaces_path(nullptr)),
            root.path() + prov::kProfileBasicA.interfaces_path_default);
}

}  // namespace
