/*
 * Parses NUL-terminated text by hand into fixed-size records supplied by the caller, without
 * allocating. For the settings, the list is cut at commas, each piece is trimmed and parse_entry()
 * checks it, and one bad entry voids the whole list. For the replication report, lines are read
 * one by one with field_value() picking out the fields, and the byte lags are computed in a second
 * pass once the master's offset is known. Both paths share parse_port(), which works on a byte
 * range, so a piece of a longer text needs no copy.
 */
#include "text/sentinel_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace prov {

namespace {

bool is_blank(char c) noexcept {
  return c == ' ' || c == '\t';
}

// A decimal port of 1 to 65535 spelt by exactly the bytes [begin, end); -1 otherwise.
int parse_port(const char* begin, const char* end) noexcept {
  // Five bytes at most keep the sum below 100000, so it cannot overflow. Leading zeros count
  // towards the five: "00080" gives 80, "000080" is refused.
  if (begin == end || end - begin > 5) return -1;
  int port = 0;
  for (const char* p = begin; p != end; ++p) {
    if (*p < '0' || *p > '9') return -1;
    port = port * 10 + (*p - '0');
  }
  return port >= 1 && port <= 65535 ? port : -1;
}

// One "host:port" entry spelt by [begin, end), blanks already trimmed. nullptr, or why not.
const char* parse_entry(const char* begin, const char* end, RedisNodeAddr* out) noexcept {
  if (begin == end) return "empty entry";
  const char* host_begin = begin;
  const char* host_end = nullptr;
  const char* colon = nullptr;
  if (*begin == '[') {
    const char* close =
        static_cast<const char*>(std::memchr(begin, ']', static_cast<std::size_t>(end - begin)));
    // The end is tested before close[1] is read, since the closing bracket may be the entry's last
    // byte, as in "[::1]".
    if (close == nullptr || close + 1 == end || close[1] != ':') return "missing port";
    host_begin = begin + 1;
    host_end = close;
    colon = close + 1;
  } else {
    // The last colon separates the port. An unbracketed "::1:26379" therefore splits into "::1"
    // and "26379", and is refused below as a bad host because of the colons left in it.
    for (const char* p = end; p != begin; --p) {
      if (p[-1] == ':') {
        colon = p - 1;
        break;
      }
    }
    if (colon == nullptr) return "missing port";
    host_end = colon;
  }
  // Catches both ":26379" and "[]:26379".
  if (host_end == host_begin) return "empty entry";
  for (const char* p = host_begin; p != host_end; ++p) {
    // No blank or control byte (the host is printed in the journal), no bracket but the
    // pair around an IPv6 address, which must stand in them to be told from its port.
    const auto byte = static_cast<unsigned char>(*p);
    // The comparison needs the unsigned byte: where char is signed, bytes from 0x80 up would be
    // negative and fall below 0x21. As it stands they are accepted.
    if (byte < 0x21 || byte == 0x7f || *p == '[' || *p == ']' || (*p == ':' && *begin != '['))
      return "bad host";
  }
  const auto host_len = static_cast<std::size_t>(host_end - host_begin);
  if (host_len >= kSentinelHostSize) return "host too long";
  const int port = parse_port(colon + 1, end);
  if (port < 0) return "bad port";
  // out is written only after every check has passed, so a refused entry leaves it untouched.
  std::memcpy(out->host, host_begin, host_len);
  out->host[host_len] = '\0';
  out->port = port;
  return nullptr;
}

bool only_blanks(const char* text) noexcept {
  for (; *text != '\0'; ++text) {
    if (!is_blank(*text)) return false;
  }
  return true;
}

// The value of "name=" in a comma-separated field list such as "ip=..,port=..", copied
// into out (size bytes); false when absent or too long.
bool field_value(const char* fields, const char* fields_end, const char* name, char* out,
                 std::size_t size) noexcept {
  const std::size_t name_len = std::strlen(name);
  const char* p = fields;
  while (p < fields_end) {
    const char* comma =
        static_cast<const char*>(std::memchr(p, ',', static_cast<std::size_t>(fields_end - p)));
    const char* field_end = comma != nullptr ? comma : fields_end;
    // The length test keeps p[name_len] inside the field, and the '=' test demands the whole name,
    // so "ip" does not match a field called "ipx". The first field of that name decides.
    if (static_cast<std::size_t>(field_end - p) > name_len && std::strncmp(p, name, name_len) == 0 &&
        p[name_len] == '=') {
      const char* value = p + name_len + 1;
      const auto len = static_cast<std::size_t>(field_end - value);
      // A value that does not fit with its NUL is refused, not cut, so a shortened address is
      // never taken for a real one.
      if (len >= size) return false;
      std::memcpy(out, value, len);
      out[len] = '\0';
      return true;
    }
    // After the last field this lands one past fields_end, which ends the loop.
    p = field_end + 1;
  }
  return false;
}

}  // namespace

int parse_sentinel_settings(const char* list, const char* master_name, SentinelSettings* out) noexcept {
  std::memset(out, 0, sizeof *out);
  if (list == nullptr || only_blanks(list)) return 0;
  out->in_use = true;

  const char* name =
      master_name != nullptr && master_name[0] != '\0' ? master_name : kSentinelMasterNameDefault;
  if (std::strlen(name) >= sizeof out->master_name) {
    out->error = "master name too long";
    return -1;
  }
  std::memcpy(out->master_name, name, std::strlen(name) + 1);

  const char* p = list;
  for (;;) {
    const char* comma = std::strchr(p, ',');
    const char* end = comma != nullptr ? comma : p + std::strlen(p);
    const char* begin = p;
    while (begin != end && is_blank(*begin)) ++begin;
    while (end != begin && is_blank(end[-1])) --end;
    // Checked before parsing, so nothing is written past the array; an entry beyond the limit
    // gives this error even if it is malformed itself.
    if (out->count == kMaxSentinels) {
      out->error = "too many sentinels";
      out->count = 0;
      return -1;
    }
    // A trailing comma leaves an empty last piece, so "a:1," fails with "empty entry".
    const char* why = parse_entry(begin, end, &out->sentinels[out->count]);
    if (why != nullptr) {
      out->error = why;
      out->count = 0;
      return -1;
    }
    ++out->count;
    if (comma == nullptr) break;
    p = comma + 1;
  }
  return 0;
}

void format_node_addr(const RedisNodeAddr& addr, char* out, std::size_t size) noexcept {
  // The host is stored without brackets, so a colon inside it is what marks an IPv6 address.
  const bool v6 = std::strchr(addr.host, ':') != nullptr;
  std::snprintf(out, size, v6 ? "[%s]:%d" : "%s:%d", addr.host, addr.port);
}

std::size_t parse_replication_info(const char* text, RedisReplicaState* out, std::size_t max) noexcept {
  if (text == nullptr) return 0;
  long long master_offset = -1;
  std::size_t n = 0;
  // Replica offsets are kept until the master's offset is known (it may come later).
  long long offsets[kMaxReplicas] = {};
  const char* line = text;
  while (*line != '\0') {
    const char* nl = std::strchr(line, '\n');
    const char* end = nl != nullptr ? nl : line + std::strlen(line);
    // Without dropping the '\r' it would stick to the line's last field, and a state standing
    // there would not compare equal to "online".
    const char* stop = end != line && end[-1] == '\r' ? end - 1 : end;
    // The digit required after "slave" in the next branch keeps out other report lines with that
    // prefix, such as "slave_priority:".
    if (std::strncmp(line, "master_repl_offset:", 19) == 0) {
      master_offset = std::strtoll(line + 19, nullptr, 10);
    } else if (std::strncmp(line, "slave", 5) == 0 && line[5] >= '0' && line[5] <= '9' && n < max &&
               n < kMaxReplicas) {
      const char* colon =
          static_cast<const char*>(std::memchr(line, ':', static_cast<std::size_t>(stop - line)));
      char ip[kSentinelHostSize];
      char port[8];
      char state[32];
      char offset[24];
      char lag[24];
      if (colon != nullptr && field_value(colon + 1, stop, "ip", ip, sizeof ip) &&
          field_value(colon + 1, stop, "port", port, sizeof port)) {
        RedisReplicaState& r = out[n];
        std::memset(&r, 0, sizeof r);
        std::memcpy(r.addr.host, ip, std::strlen(ip) + 1);
        r.addr.port = parse_port(port, port + std::strlen(port));
        r.online =
            field_value(colon + 1, stop, "state", state, sizeof state) && std::strcmp(state, "online") == 0;
        offsets[n] = field_value(colon + 1, stop, "offset", offset, sizeof offset)
                         ? std::strtoll(offset, nullptr, 10)
                         : -1;
        r.lag_seconds =
            field_value(colon + 1, stop, "lag", lag, sizeof lag) ? std::strtol(lag, nullptr, 10) : -1;
        // The slot is filled before its port is judged; with a bad port n stays put and the next
        // replica line overwrites it.
        if (r.addr.port > 0) ++n;
      }
    }
    if (nl == nullptr) break;
    line = nl + 1;
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Both non-negative before the subtraction: the texts may hold any number.
    if (master_offset < 0 || offsets[i] < 0) {
      out[i].lag_bytes = -1;
    } else {
      // With the master at 1000, a replica at 940 lags 60 bytes. One at 1005 gives 0, not -5, so a
      // negative value can only mean unknown.
      out[i].lag_bytes = offsets[i] >= master_offset ? 0 : master_offset - offsets[i];
    }
  }
  return n;
}

}  // namespace prov
