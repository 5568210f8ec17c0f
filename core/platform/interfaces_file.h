// Reading and rewriting the board's ifupdown interfaces file, and the plain whole-file
// writer used for the device serial and secret files.
//
// Writers replace their file atomically: the new text goes to a temporary file in the same
// directory, is flushed and fsynced, renamed over the target, and the directory is fsynced.
// A failure at any step leaves the old file exactly as it was. An existing file keeps its
// permission bits and owner; a target that is a symbolic link is written through to the
// file it names.
#pragma once

#include <cstddef>
#include <optional>

#include "text/interfaces_text.h"
#include "text/mac_text.h"

namespace prov {

// Whole-file reader: the value after the first "hwaddress ether" anywhere in the file,
// after any spaces (0x20 only), up to NUL, '\n', ' ', '\t', '\r' or 63 characters, exactly
// as found (hw_mac_after_first_keyword). None when the file cannot be read, has no
// keyword, or the value is empty. Prints nothing.
std::optional<CurrentMacText> get_hw_mac_from_interfaces(const char* path) noexcept;

// That value upper-cased: the form in which the MAC provisioners compare the file's MAC
// with the MAC they write and with the default MAC, and show it. None likewise.
std::optional<CurrentMacText> get_upper_hw_mac_from_interfaces(const char* path) noexcept;

// Renders tmpl (a build profile's interfaces_template, one "%s") with mac and replaces path
// with the text the way write_file does (not owner-only), whatever the file holds now.
// Refuses a mac holding a control character (line breaks could add lines to a file that
// ifupdown runs as root). 0 when written; -1 after "写入失败 %s\n" (path) on stderr when
// refused or not written, after "malloc failed\n" when no render buffer could be had, and
// silently when the text does not render (no "%s", or longer than kRenderSize - 1 bytes).
// Prints nothing on success and does not call sync(2).
int write_interfaces_file(const char* path, const MacText& mac, const char* tmpl) noexcept;

// The MAC provisioners' write: write_interfaces_file, skipped (0, and
// "MAC 未变化，跳过写入: %s\n" on stdout) when the current value, upper-cased, equals mac
// (which is compared as it stands: the scan resolution has put it in its one form).
// After the write syncs all file systems and prints "写入完整 interfaces 文件并更新MAC: %s\n"
// on stdout; a failure has printed write_interfaces_file's message. 0 or -1.
int update_hwaddress_in_interfaces(const char* path, const MacText& mac, const char* tmpl) noexcept;

// Line reader: the first whole line (ending in a newline) holding "hwaddress ether" and a
// value of 1 to 31 characters after it: the first run of characters other than blank, tab,
// CR and LF, after any blanks and tabs (so a CRLF line end is not part of it)
// (hw_mac_on_first_whole_line). The upper-cased value; none when the file cannot be
// opened or no line qualifies. The value is not checked to be a MAC.
std::optional<LineMacText> get_hw_mac_by_line(const char* path) noexcept;

// Replaces path with the len bytes of data, synced to storage. owner_only: the file has
// permission 0600 from its first byte (a new file, and an existing one of any mode); else
// a new file gets the process's default permission and an existing one keeps its own.
// 0 when all bytes were written and synced; -1 otherwise, the old file untouched. Prints
// nothing and does not call sync(2).
int write_file(const char* path, const void* data, std::size_t len, bool owner_only) noexcept;

// Replaces to with the bytes of the regular file from, the way write_file replaces a file:
// a failure at any step leaves to exactly as it was. An existing to keeps its permission
// and owner; a new one gets the process's default permission. 0, or -1 (from missing or
// unreadable, or larger than kCopyMaxSize). Prints nothing and does not call sync(2).
inline constexpr std::size_t kCopyMaxSize = std::size_t{1024} * 1024;
int copy_file(const char* from, const char* to) noexcept;

}  // namespace prov
