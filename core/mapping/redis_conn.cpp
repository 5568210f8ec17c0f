#include "mapping/redis_conn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>  // explicit_bzero
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string_view>

#include "platform/unique_fd.h"
#include "text/text_util.h"

namespace prov {

namespace {

// The bound of one connection (redis_bound_replies): the context's own read and write
// functions run on a non-blocking socket, waited for here against the command's deadline,
// and every byte read passes the scanner before the reader gets it. It lives in the
// context's user data, so redisFree frees it; the table of functions goes back to the
// library's own first, since redisFree still calls through it afterwards.
struct ReplyBound {
  redisContext* c;
  const redisContextFuncs* original;
  redisContextFuncs funcs;
  ReplyLimits limits;
  ReplyScanner scanner;
  timeval timeout;
  bool armed;
  timespec started;  // when the command (or, between replies, the reply) began to wait
  // Measuring a stall (redis_bound_stalls): the last time this side began to wait or a
  // byte moved, the bytes moved since started, and the slowest rate that still counts as
  // moving (0: the whole-command deadline).
  timespec last;
  unsigned long long moved;
  std::size_t floor_bytes_per_second;
};

void free_reply_bound(void* data) noexcept {
  auto* bound = static_cast<ReplyBound*>(data);
  bound->c->funcs = bound->original;
  delete bound;
}

timespec now_monotonic() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

void arm_deadline(ReplyBound* b) noexcept {
  b->started = now_monotonic();
  b->last = b->started;
  b->moved = 0;
  b->armed = true;
}

long long ms_between(const timespec& from, const timespec& to) noexcept {
  return (static_cast<long long>(to.tv_sec) - from.tv_sec) * 1000LL + (to.tv_nsec - from.tv_nsec) / 1000000L;
}

// What is left of the command's time. The whole-command deadline counts from started;
// a stall's, from the last wait begun or byte moved, within a whole-command bound that
// grows by a second for every floor_bytes_per_second bytes moved.
long ms_left(const ReplyBound* b) noexcept {
  const timespec now = now_monotonic();
  const long long timeout_ms =
      static_cast<long long>(b->timeout.tv_sec) * 1000LL + (b->timeout.tv_usec + 999) / 1000;
  long long left = timeout_ms - ms_between(b->started, now);
  if (b->floor_bytes_per_second > 0) {
    const long long stall_left = timeout_ms - ms_between(b->last, now);
    const auto growth = static_cast<long long>(b->moved * 1000ULL / b->floor_bytes_per_second);
    const long long whole_left = left + growth;
    left = stall_left < whole_left ? stall_left : whole_left;
  }
  return left > 0 ? static_cast<long>(left) : 0;
}

// n bytes moved either way: a stall's time starts again.
void moved(ReplyBound* b, std::size_t n) noexcept {
  b->moved += n;
  b->last = now_monotonic();
}

// This side begins to wait: time spent between the waits (building the next commands,
// say) is no stall of the peer's.
void begin_wait(ReplyBound* b) noexcept {
  if (!b->armed) {
    arm_deadline(b);
  } else if (b->floor_bytes_per_second > 0) {
    b->last = now_monotonic();
  }
}

void set_context_error(redisContext* c, int type, const char* text) noexcept {
  c->err = type;
  std::snprintf(c->errstr, sizeof c->errstr, "%s", text);
}

// Out of time: the text a read time-out of the library gives, so that a trickled reply
// reads as one that never came.
ssize_t out_of_time(redisContext* c) noexcept {
  set_context_error(c, REDIS_ERR_IO, std::strerror(EAGAIN));
  return -1;
}

// Waits until fd is ready for events or the deadline passes. false with c's error set.
bool wait_ready(ReplyBound* b, short events) noexcept {
  for (;;) {
    const long left = ms_left(b);
    if (left <= 0) {
      out_of_time(b->c);
      return false;
    }
    pollfd p{b->c->fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;  // ready, or hung up: the next read or write says which
    if (n == 0) {
      out_of_time(b->c);
      return false;
    }
    if (errno != EINTR) {
      set_context_error(b->c, REDIS_ERR_IO, std::strerror(errno));
      return false;
    }
  }
}

// The library's function with the context taken for non-blocking for the call, so that
// "nothing yet" comes back as 0 instead of a failure.
template <typename Call>
ssize_t call_nonblocking(redisContext* c, Call call) noexcept {
  const int block = c->flags & REDIS_BLOCK;
  c->flags &= ~REDIS_BLOCK;
  const ssize_t n = call();
  c->flags |= block;
  return n;
}

ssize_t bounded_read(redisContext* c, char* buf, std::size_t cap) noexcept {
  auto* b = static_cast<ReplyBound*>(c->privdata);
  if (b->scanner.refused() != ReplyRefusal::none) {
    // Only a protocol fault gets here (the reader was given the bytes to name it itself);
    // nothing after it can be trusted.
    set_context_error(c, REDIS_ERR_PROTOCOL, "Protocol error");
    return -1;
  }
  begin_wait(b);
  for (;;) {
    if (ms_left(b) <= 0) return out_of_time(c);
    const ssize_t n = call_nonblocking(c, [&] { return b->original->read(c, buf, cap); });
    if (n < 0) return n;
    if (n > 0) {
      moved(b, static_cast<std::size_t>(n));
      std::size_t completed = 0;
      const ReplyRefusal why = b->scanner.feed(buf, static_cast<std::size_t>(n), &completed);
      if (why != ReplyRefusal::none && why != ReplyRefusal::not_protocol) {
        char text[128];
        describe_reply_refusal(why, b->limits, text, sizeof text);
        set_context_error(c, REDIS_ERR_PROTOCOL, text);
        return -1;
      }
      // The next reply's time starts when it is first waited for.
      if (completed > 0) b->armed = false;
      return n;
    }
    if (!wait_ready(b, POLLIN)) return -1;
  }
}

ssize_t bounded_write(redisContext* c) noexcept {
  auto* b = static_cast<ReplyBound*>(c->privdata);
  begin_wait(b);
  for (;;) {
    if (ms_left(b) <= 0) return out_of_time(c);
    const ssize_t n = call_nonblocking(c, [&] { return b->original->write(c); });
    if (n > 0) {
      // The bytes sent are wiped before the library drops them from its output buffer:
      // a command may carry the password (AUTH), and freed memory keeps what it held.
      explicit_bzero(c->obuf, static_cast<std::size_t>(n));
      moved(b, static_cast<std::size_t>(n));
    }
    if (n != 0) return n;
    if (!wait_ready(b, POLLOUT)) return -1;
  }
}

}  // namespace

int redis_bound_replies(redisContext* c, const ReplyLimits& limits, timeval timeout) noexcept {
  if (c == nullptr) return -1;
  if (c->privdata != nullptr || c->funcs == nullptr) {
    set_context_error(c, REDIS_ERR_OTHER, "connection already bound");
    return -1;
  }
  const int flags = ::fcntl(c->fd, F_GETFL);
  if (flags < 0 || ::fcntl(c->fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    set_context_error(c, REDIS_ERR_IO, std::strerror(errno));
    return -1;
  }
  auto* b = new (std::nothrow)
      ReplyBound{c, c->funcs, *c->funcs, limits, ReplyScanner(limits), timeout, false, {}, {}, 0, 0};
  if (b == nullptr) {
    set_context_error(c, REDIS_ERR_OOM, "Out of memory");
    return -1;
  }
  b->funcs.read = &bounded_read;
  b->funcs.write = &bounded_write;
  c->privdata = b;
  c->free_privdata = &free_reply_bound;
  c->funcs = &b->funcs;
  // The reader's own bound on an array, behind the scanner's.
  if (c->reader != nullptr) c->reader->maxelements = static_cast<long long>(limits.max_elements);
  return 0;
}

int redis_bound_stalls(redisContext* c, std::size_t floor_bytes_per_second) noexcept {
  if (c == nullptr) return -1;
  if (c->privdata == nullptr || c->free_privdata != &free_reply_bound || floor_bytes_per_second == 0) {
    set_context_error(c, REDIS_ERR_OTHER, "connection not bound");
    return -1;
  }
  static_cast<ReplyBound*>(c->privdata)->floor_bytes_per_second = floor_bytes_per_second;
  return 0;
}

// The connect of redisConnectWithTimeout (hiredis 1.2: IPv4 first, then IPv6; each
// address in turn, one passed over on EHOSTUNREACH; a non-blocking connect waited for up
// to timeout; the same error texts), made here because the library creates its socket
// without SOCK_CLOEXEC: macprov's recovery thread starts shell commands at any moment, and
// none of them may carry a connection off, not even one still connecting. The context
// is made on the connected socket.
RedisConnection redis_connect_close_on_exec(const char* host, int port, timeval timeout) noexcept {
  RedisConnection out;
  char service[6];  // what the library makes of the port number, cut the same way
  std::snprintf(service, sizeof service, "%d", port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  int rv = ::getaddrinfo(host, service, &hints, &found);
  if (rv != 0) {
    hints.ai_family = AF_INET6;
    rv = ::getaddrinfo(host, service, &hints, &found);
  }
  if (rv != 0) {
    out.fail(kRedisErrConnect, "%s", ::gai_strerror(rv));
    return out;
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  const int wait_ms = static_cast<int>(timeout.tv_sec * 1000 + (timeout.tv_usec + 999) / 1000);
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd.valid()) continue;
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno == EHOSTUNREACH) continue;
      int error = errno;
      if (error == EINPROGRESS) {
        pollfd p{fd.get(), POLLOUT, 0};
        int n = 0;
        do {
          n = ::poll(&p, 1, wait_ms);
        } while (n < 0 && errno == EINTR);
        socklen_t len = sizeof error;
        if (n == 0) {
          error = ETIMEDOUT;
        } else if (n < 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
          error = errno;
        }
      }
      if (error != 0) {
        out.fail(kRedisErrConnect, "%s", std::strerror(error));
        return out;
      }
    }
    const int one = 1;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 || flags < 0 ||
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      out.fail(kRedisErrConnect, "%s", std::strerror(errno));
      return out;
    }
    RedisContextPtr c(redisConnectFd(fd.get()));
    if (!c) {
      out.fail(kRedisErrConnect, "unknown");
      return out;
    }
    (void)fd.release();  // the context owns it now
    if (c->err != 0) {
      out.fail(kRedisErrConnect, "%s", c->errstr);
      return out;
    }
    return RedisConnection(std::move(c));
  }
  out.fail(kRedisErrConnect, "Can't create socket: %s", std::strerror(errno));
  return out;
}

RedisConnection redis_connect_secured(const char* host, int port, const RedisTlsSettings& tls,
                                      timeval timeout) noexcept {
  if (!tls.on) return redis_connect_close_on_exec(host, port, timeout);
  RedisConnection c;
  // The files are checked before anything goes on the wire.
  if (redis_tls_prepare(tls, &c) != 0) {
    c.prepend("TLS: ");
    return c;
  }
  c = redis_connect_close_on_exec(host, port, timeout);
  if (!c) return c;
  RedisError handshake{};
  if (redis_tls_handshake(c.get(), tls, host, port, timeout, &handshake) != 0) {
    c.fail(kRedisErrTls, "TLS: %s", handshake.errstr);
  }
  return c;
}

void RedisConnection::fail(int code, const char* format, ...) noexcept {
  err = code;
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(errstr, sizeof errstr, format, ap);
  va_end(ap);
  context_.reset();
}

void redis_reply_text(const redisReply* reply, char* out, std::size_t size) noexcept {
  if (reply == nullptr || reply->str == nullptr) {
    std::snprintf(out, size, "no-reply");
    return;
  }
  escape_for_log(std::string_view(reply->str, reply->len), out, size);
}

RedisReplyPtr redis_command(redisContext* c, const char* format, ...) noexcept {
  if (c == nullptr) return RedisReplyPtr{};
  va_list ap;
  va_start(ap, format);
  void* reply = redisvCommand(c, format, ap);
  va_end(ap);
  return RedisReplyPtr(static_cast<redisReply*>(reply));
}

bool refuse_settings(const MappingSettings& settings, RedisConnection* out) noexcept {
  if (settings.error.fault == SettingFault::none) return false;
  char what[160];
  describe_settings_error(settings.error, what, sizeof what);
  out->fail(kRedisErrSettings, "connect error: %s", what);
  return true;
}

namespace {

// Whether a command's missing reply came from a server that closed or reset the
// connection (as a TLS port does with a plain-text command), rather than from its time.
bool closed_by_server(const redisContext* c) noexcept {
  if (c->err == REDIS_ERR_EOF) return true;
  return c->err == REDIS_ERR_IO && std::strcmp(c->errstr, std::strerror(ECONNRESET)) == 0;
}

// AUTH's command text, formatted here rather than by redisCommand (whose copy of it goes
// back to the allocator as it is): wiped once it is in the output buffer, whose sent bytes
// the bound wipes in turn. The reply, or null with c's error set.
RedisReplyPtr send_auth(redisContext* c, const MappingSettings& login) noexcept {
  const bool with_user = login.user[0] != '\0';
  const char* argv[3] = {"AUTH", login.user, login.password};
  std::size_t lens[3] = {4, std::strlen(login.user), std::strlen(login.password)};
  if (!with_user) {
    argv[1] = argv[2];
    lens[1] = lens[2];
  }
  char* command = nullptr;
  const long long len = redisFormatCommandArgv(&command, with_user ? 3 : 2, argv, lens);
  if (len < 0 || command == nullptr) {
    set_context_error(c, REDIS_ERR_OOM, "Out of memory");
    return RedisReplyPtr{};
  }
  const int appended = redisAppendFormattedCommand(c, command, static_cast<std::size_t>(len));
  explicit_bzero(command, static_cast<std::size_t>(len));
  redisFreeCommand(command);
  if (appended != REDIS_OK) return RedisReplyPtr{};
  void* reply = nullptr;
  if (redisGetReply(c, &reply) != REDIS_OK) return RedisReplyPtr{};
  return RedisReplyPtr(static_cast<redisReply*>(reply));
}

}  // namespace

int redis_auth(RedisConnection& c, const MappingSettings& login) noexcept {
  RedisReplyPtr reply = send_auth(c.get(), login);
  if (reply && reply->type != REDIS_REPLY_ERROR) return 0;
  // A plain-text command on a TLS port: the server hangs up without a word.
  const bool hung_up = !reply && closed_by_server(c.get());
  char text[kRedisErrorSize];
  redis_reply_text(reply.get(), text, sizeof text);
  c.fail(hung_up ? kRedisErrAuthHungUp : kRedisErrAuth, "AUTH error: %s", text);
  return -1;
}

int redis_select(RedisConnection& c, int db) noexcept {
  RedisReplyPtr reply = redis_command(c.get(), "SELECT %d", db);
  if (reply && reply->type != REDIS_REPLY_ERROR) return 0;
  char text[kRedisErrorSize];
  redis_reply_text(reply.get(), text, sizeof text);
  c.fail(kRedisErrSelect, "SELECT %d error: %s", db, text);
  return -1;
}

}  // namespace prov
