// Every build's profile values, and the rendered shape of its interfaces template.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mapping/mapping_settings.h"
#include "test_support.h"
#include "text/build_profile.h"

namespace {

using prov::BuildProfile;

// The values that differ between the builds. What all of them share, such as the scanner device,
// is written out in the test itself.
struct ProfileCase {
  const char* name;
  const BuildProfile* profile;
  prov::Edition edition;
  unsigned led_gpio;
  char led_on_level;
  prov::BlinkKind blink;
  // -1 in every row but the full edition's.
  int reset_key_gpio;
  char prefix;
  const char* pool;
  const char* audit;
  const char* address;  // nullptr for dhcp
  const char* gateway;  // nullptr for dhcp
  // Counts newline characters, so the last line is included because it ends in one.
  int template_lines;
};

void PrintTo(const ProfileCase& c, std::ostream* os) {
  *os << c.name;
}

// A row without an address also has no gateway; the tests look at the address alone to tell a dhcp
// build from a static one, so set or clear the two together.
const ProfileCase kCases[] = {
    {"macprov", &prov::kProfileFull, prov::Edition::full, 113, '1', prov::BlinkKind::slow, 63, 'Q',
     "batch_sn_mapping_qib", "mac_batch_audit_qib", "10.10.12.12", "10.10.12.1", 11},
    {"basic_a", &prov::kProfileBasicA, prov::Edition::basic, 113, '0', prov::BlinkKind::slow, -1, 'Q',
     "batch_sn_mapping_qib", "mac_batch_audit_qib", "10.10.12.12", "10.10.12.1", 11},
    {"basic_b", &prov::kProfileBasicB, prov::Edition::basic, 113, '1', prov::BlinkKind::slow, -1, 'X',
     "batch_sn_mapping_xw", "mac_batch_audit_xw", "192.168.172.173", "192.168.172.1", 11},
    {"basic_c", &prov::kProfileBasicC, prov::Edition::basic, 114, '1', prov::BlinkKind::slow, -1, 'Q',
     "batch_sn_mapping_qib", "mac_batch_audit_qib", "10.10.12.12", "10.10.12.1", 11},
    {"secretprov", &prov::kProfileSecret, prov::Edition::secret, 113, '\0', prov::BlinkKind::fast, -1, 'K',
     "batch_sn_mapping_kq", "mac_batch_audit_kq", nullptr, nullptr, 8},
};

class EveryProfile : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(EveryProfile, CarriesItsBuildsValues) {
  const ProfileCase& c = GetParam();
  const BuildProfile& p = *c.profile;
  EXPECT_EQ(p.edition, c.edition);
  EXPECT_STREQ(p.default_mac, "90:A9:F7:30:00:00");
  EXPECT_STREQ(p.interfaces_path_default, "/etc/network/interfaces");
  EXPECT_STREQ(p.scanner_device, "/dev/input/event2");
  EXPECT_EQ(p.led_gpio, c.led_gpio);
  EXPECT_EQ(p.led_on_level, c.led_on_level);
  EXPECT_EQ(p.scan_blink, c.blink);
  EXPECT_EQ(p.reset_key_gpio, c.reset_key_gpio);
  EXPECT_EQ(p.serial_prefix, c.prefix);
  EXPECT_STREQ(p.mapping_pool_default, c.pool);
  EXPECT_STREQ(p.audit_key_default, c.audit);
  const prov::MappingDefaults d = prov::mapping_defaults(p, prov::kSiteDefaults);
  EXPECT_STREQ(d.port, "6379");
  EXPECT_STREQ(d.db, "0");
  // Host and password are only required to exist; their values are not compared here.
  ASSERT_NE(d.host, nullptr);
  ASSERT_NE(d.auth, nullptr);
  EXPECT_STREQ(d.pool, c.pool);
  EXPECT_STREQ(d.audit_key, c.audit);
  // The three package fields go together: all set in the full edition, all null in the others.
  EXPECT_EQ(p.package_server != nullptr, c.edition == prov::Edition::full);
  EXPECT_EQ(p.package_password != nullptr, c.edition == prov::Edition::full);
  EXPECT_EQ(p.package_known_hosts != nullptr, c.edition == prov::Edition::full);
  if (c.edition == prov::Edition::secret) {
    EXPECT_STREQ(p.service_name, "kq_server");
  } else {
    EXPECT_EQ(p.service_name, nullptr);
  }
  // The interface's mode, address and netmask as the build's template writes them.
  const std::string_view t = p.interfaces_template;
  if (c.address != nullptr) {
    EXPECT_FALSE(provtest::interfaces_dhcp(t));
    EXPECT_EQ(provtest::interfaces_value(t, "address"), c.address);
    EXPECT_EQ(provtest::interfaces_value(t, "netmask"), "255.255.255.0");
  } else {
    EXPECT_TRUE(provtest::interfaces_dhcp(t));
    EXPECT_EQ(provtest::interfaces_value(t, "address"), "");
  }
}

TEST_P(EveryProfile, TemplateHasOneMacPlaceholderOnItsLastLine) {
  const ProfileCase& c = GetParam();
  const std::string t = c.profile->interfaces_template;
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), c.template_lines);
  // Equal positions mean at most one percent sign, since a text without any gives npos twice. The
  // ending checked next holds one, so together they prove exactly one, and a printf-style fill of
  // the template takes a single argument.
  EXPECT_EQ(t.find('%'), t.rfind('%'));
  EXPECT_TRUE(t.ends_with("\nhwaddress ether %s\n"));
  if (c.address != nullptr) {
    EXPECT_NE(t.find(std::string("\naddress ") + c.address + "\n"), std::string::npos);
    EXPECT_NE(t.find(std::string("\ngateway ") + c.gateway + "\n"), std::string::npos);
    EXPECT_NE(t.find("\niface eth0 inet static\n"), std::string::npos);
  } else {
    EXPECT_NE(t.find("\niface eth0 inet dhcp\n"), std::string::npos);
  }
}

// The names go to gtest unchanged, so a new row's name may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Builds, EveryProfile, ::testing::ValuesIn(kCases),
                         [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
