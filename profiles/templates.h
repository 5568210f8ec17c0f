// The interfaces files that the builds write, each with one "%s" for the MAC in colon form.
#pragma once

namespace prov::templates {

// The lines every build's file starts with, up to eth0's own.
#define PROV_INTERFACES_HEAD                             \
  "# interfaces(5) file used by ifup(8) and ifdown(8)\n" \
  "# Include files from /etc/network/interfaces.d:\n"    \
  "source-directory /etc/network/interfaces.d\n"         \
  "auto lo\n"                                            \
  "iface lo inet loopback\n"                             \
  "auto eth0\n"

inline constexpr const char kStaticQib[] = PROV_INTERFACES_HEAD
    "iface eth0 inet static\n"
    "address 10.10.12.12\n"
    "netmask 255.255.255.0\n"
    "gateway 10.10.12.1\n"
    "hwaddress ether %s\n";

inline constexpr const char kStaticXw[] = PROV_INTERFACES_HEAD
    "iface eth0 inet static\n"
    "address 192.168.172.173\n"
    "netmask 255.255.255.0\n"
    "gateway 192.168.172.1\n"
    "hwaddress ether %s\n";

inline constexpr const char kDhcp[] = PROV_INTERFACES_HEAD
    "iface eth0 inet dhcp\n"
    "hwaddress ether %s\n";

}  // namespace prov::templates
