// The TLS module (libprov-tls.so): hiredis's TLS layer and the client side of TLS over
// the system's OpenSSL, loaded by the programs only when TLS is on (see tls_module.h).
//
// One TLS context serves the whole process: built on first use with the CA read once,
// shared by every connection (lookup, audit, sentinels, the station tool's), and built
// again only when a file it was built from has changed. The session of each server's last
// connection is kept and offered to the next one, so a board's second connection resumes
// its first one's session where the server allows; a server that refuses it makes a full
// handshake on the same connection.
#include "mapping/tls_module.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis_ssl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/file_io.h"
#include "platform/unique_fd.h"

namespace prov {

namespace {

struct SslDeleter {
  void operator()(SSL* s) const noexcept { SSL_free(s); }
};
struct X509Deleter {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};

// The last OpenSSL error of this thread as a short text, the queue emptied.
const char* openssl_reason() noexcept {
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  const char* r = e != 0 ? ERR_reason_error_string(e) : nullptr;
  return r != nullptr ? r : "unknown error";
}

// Opens a PEM file for reading, close-on-exec, through the core's opener (symbolic links
// followed). Anything but a regular file is refused; with owner_only, so is a file that
// group or others may read, write or run: a client key readable by others is no secret.
UniqueFile open_pem(const char* path, bool owner_only, const char* what, char* why,
                    std::size_t size) noexcept {
  PrivateFile file = open_private_file(path, false);
  if (file.facts.error == PrivateFileError::cannot_open) {
    std::snprintf(why, size, "cannot read %s %s: %s", what, path, std::strerror(file.facts.error_number));
    return UniqueFile{};
  }
  if (!file.facts.ok() || !file.facts.regular) {
    std::snprintf(why, size, "%s %s is not a regular file", what, path);
    return UniqueFile{};
  }
  if (owner_only && file.facts.open_to_group_or_others()) {
    std::snprintf(why, size, "%s %s is readable by others (mode %04o): chmod 600 it", what, path,
                  file.facts.permissions);
    return UniqueFile{};
  }
  UniqueFd& fd = file.fd;
  UniqueFile f(::fdopen(fd.get(), "r"));
  if (!f) {
    std::snprintf(why, size, "cannot read %s %s: %s", what, path, std::strerror(errno));
    return UniqueFile{};
  }
  (void)fd.release();  // the stream owns it now
  return f;
}

// The verification's verdict in the operator's words.
void describe_verify_error(long code, const char* host, char* why, std::size_t size) noexcept {
  const char* detail = X509_verify_cert_error_string(code);
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      std::snprintf(why, size, "unknown issuer: the certificate of %s is not signed by the CA (%s)", host,
                    detail);
      return;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      std::snprintf(why, size, "name mismatch: the certificate does not name %s (%s)", host, detail);
      return;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      std::snprintf(why, size, "expired: the certificate of %s has expired (%s)", host, detail);
      return;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      std::snprintf(why, size, "not yet valid: the certificate of %s is not valid yet (%s)", host, detail);
      return;
    default:
      std::snprintf(why, size, "certificate of %s refused: %s", host, detail);
      return;
  }
}

long remaining_ms(const timespec& deadline) noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (deadline.tv_sec - now.tv_sec) * 1000L + (deadline.tv_nsec - now.tv_nsec) / 1000000L;
}

bool set_blocking(int fd, bool blocking) noexcept {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// What a context was built from, so that a changed file is noticed without reading it.
struct FileIdentity {
  bool named;
  int error;  // errno of the stat, 0 when it succeeded
  dev_t dev;
  ino_t ino;
  off_t file_size;
  mode_t mode;
  timespec mtime;
};

constexpr std::size_t kPathSize = 256;
constexpr std::size_t kHostSize = 256;
constexpr std::size_t kSessionSlots = 8;  // a master, its replicas' fail-over and three sentinels

struct ServerName {
  char host[kHostSize];
  int port;
};

struct SessionSlot {
  ServerName server;
  SSL_SESSION* session;  // owned; null when the slot is free
  unsigned long stamp;   // when it was last stored, for replacing the oldest
};

struct ContextState {
  SSL_CTX* ctx;  // owned; null before the first build
  char paths[3][kPathSize];
  FileIdentity files[3];
  SessionSlot slots[kSessionSlots];
  unsigned long stamp;
  TlsModuleStatistics statistics;
};

// Everything below is shared by the threads of a process (the station tool's dashboard
// reads the mapping service from more than one) and guarded by this mutex.
pthread_mutex_t state_mutex = PTHREAD_MUTEX_INITIALIZER;
ContextState state{};

class StateLock {
 public:
  StateLock() noexcept { pthread_mutex_lock(&state_mutex); }
  ~StateLock() { pthread_mutex_unlock(&state_mutex); }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
};

FileIdentity identify(const char* path) noexcept {
  FileIdentity id{};
  id.named = path[0] != '\0';
  if (!id.named) return id;
  struct stat st {};
  if (::stat(path, &st) != 0) {
    id.error = errno;
    return id;
  }
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.file_size = st.st_size;
  id.mode = st.st_mode;
  id.mtime = st.st_mtim;
  return id;
}

bool same_identity(const FileIdentity& a, const FileIdentity& b) noexcept {
  return a.named == b.named && a.error == b.error && a.dev == b.dev && a.ino == b.ino &&
         a.file_size == b.file_size && a.mode == b.mode && a.mtime.tv_sec == b.mtime.tv_sec &&
         a.mtime.tv_nsec == b.mtime.tv_nsec;
}

void drop_sessions_locked() noexcept {
  for (SessionSlot& slot : state.slots) {
    SSL_SESSION_free(slot.session);
    slot = SessionSlot{};
  }
}

bool same_server(const ServerName& a, const ServerName& b) noexcept {
  return a.port == b.port && std::strcmp(a.host, b.host) == 0;
}

// The ex_data slot of an SSL that names its server; the name is freed with the SSL.
void free_server_name(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  OPENSSL_free(ptr);
}

// (A once-call rather than a function-local static: the module needs no C++ runtime.)
pthread_once_t server_name_once = PTHREAD_ONCE_INIT;
int server_name_slot = -1;
void make_server_name_index() noexcept {
  server_name_slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_server_name);
}
int server_name_index() noexcept {
  pthread_once(&server_name_once, make_server_name_index);
  return server_name_slot;
}

// OpenSSL's call when a server hands out a session (under TLS 1.3 after the handshake,
// while the first reply is read). Always 0: OpenSSL keeps its reference to session.
// A copy is kept, not the session itself: hiredis closes a connection without a TLS
// close, and OpenSSL then marks the connection's last session as not resumable.
int keep_session(SSL* ssl, SSL_SESSION* session) {
  const auto* name = static_cast<const ServerName*>(SSL_get_ex_data(ssl, server_name_index()));
  if (name == nullptr || SSL_SESSION_is_resumable(session) != 1) return 0;
  const StateLock lock;
  // A context replaced meanwhile: its sessions were verified against other files.
  if (SSL_get_SSL_CTX(ssl) != state.ctx) return 0;
  SSL_SESSION* copy = SSL_SESSION_dup(session);
  if (copy == nullptr) return 0;
  SessionSlot* target = nullptr;
  for (SessionSlot& slot : state.slots) {
    if (slot.session != nullptr && same_server(slot.server, *name)) {
      target = &slot;
      break;
    }
  }
  if (target == nullptr) {
    target = &state.slots[0];
    for (SessionSlot& slot : state.slots) {
      if (slot.session == nullptr) {
        target = &slot;
        break;
      }
      if (slot.stamp < target->stamp) target = &slot;
    }
  }
  SSL_SESSION_free(target->session);
  target->server = *name;
  target->session = copy;
  target->stamp = ++state.stamp;
  return 0;
}

// Offers the session kept for name, if any, on ssl (which takes its own reference).
void offer_session(SSL* ssl, SSL_CTX* ctx, const ServerName& name) noexcept {
  const StateLock lock;
  if (ctx != state.ctx) return;
  for (const SessionSlot& slot : state.slots) {
    if (slot.session != nullptr && same_server(slot.server, name)) {
      (void)SSL_set_session(ssl, slot.session);
      return;
    }
  }
}

// A failed handshake leaves no session of that server behind: the next one starts afresh.
void forget_session(const char* host, int port) noexcept {
  ServerName name{};
  std::snprintf(name.host, sizeof name.host, "%s", host);
  name.port = port;
  const StateLock lock;
  for (SessionSlot& slot : state.slots) {
    if (slot.session != nullptr && same_server(slot.server, name)) {
      SSL_SESSION_free(slot.session);
      slot = SessionSlot{};
    }
  }
}

void count_handshake(bool resumed) noexcept {
  const StateLock lock;
  ++state.statistics.handshakes;
  if (resumed) ++state.statistics.resumed;
}

SslCtxPtr build_context(const TlsModuleFiles& tls, char* why, std::size_t size) noexcept {
  if (tls.ca[0] == '\0') {
    std::snprintf(why, size, "no CA: REDIS_TLS=1 needs REDIS_TLS_CA (or the build's PROV_REDIS_TLS_CA)");
    return SslCtxPtr{};
  }
  if ((tls.cert[0] == '\0') != (tls.key[0] == '\0')) {
    std::snprintf(why, size, "REDIS_TLS_CERT and REDIS_TLS_KEY go together: set both or neither");
    return SslCtxPtr{};
  }
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    std::snprintf(why, size, "cannot set up TLS: %s", openssl_reason());
    return SslCtxPtr{};
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Sessions are kept here, per server, and offered to the next connection to the same
  // one; OpenSSL's own client cache would never be looked up.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx.get(), keep_session);

  // The CA: every certificate of the file goes into the trust store.
  UniqueFile ca = open_pem(tls.ca, false, "CA", why, size);
  if (!ca) return SslCtxPtr{};
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  int loaded = 0;
  for (;;) {
    std::unique_ptr<X509, X509Deleter> cert(PEM_read_X509(ca.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    if (X509_STORE_add_cert(store, cert.get()) == 1) ++loaded;
  }
  ERR_clear_error();  // the end of the file reads as an error
  if (loaded == 0) {
    std::snprintf(why, size, "CA %s holds no certificate", tls.ca);
    return SslCtxPtr{};
  }

  if (tls.cert[0] != '\0') {
    UniqueFile key_file = open_pem(tls.key, true, "client key", why, size);
    if (!key_file) return SslCtxPtr{};
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
        PEM_read_PrivateKey(key_file.get(), nullptr, nullptr, nullptr));
    if (!key) {
      std::snprintf(why, size, "client key %s: %s", tls.key, openssl_reason());
      return SslCtxPtr{};
    }
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), tls.cert) != 1) {
      std::snprintf(why, size, "client certificate %s: %s", tls.cert, openssl_reason());
      return SslCtxPtr{};
    }
    if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
      std::snprintf(why, size, "client key %s does not belong to %s: %s", tls.key, tls.cert,
                    openssl_reason());
      return SslCtxPtr{};
    }
  }
  return ctx;
}

int run_handshake(redisContext* c, SSL_CTX* ctx, const char* host, int port, timeval timeout, char* why,
                  std::size_t size) noexcept {
  ERR_clear_error();
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx));
  if (!ssl) {
    std::snprintf(why, size, "cannot set up TLS: %s", openssl_reason());
    return -1;
  }
  // The name the certificate must carry: an address is compared as an address, a host
  // name as a DNS name (no partial wildcards), and the name also goes out as SNI.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  unsigned char addr[16];
  const bool is_ip = inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int named = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host)
                          : X509_VERIFY_PARAM_set1_host(param, host, 0) == 1 &&
                                SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                                         const_cast<char*>(host)) == 1;
  if (named != 1) {
    std::snprintf(why, size, "cannot check the certificate against '%s'", host);
    return -1;
  }
  // The server named here: where a ticket it sends is kept, and the session offered.
  ServerName* name = static_cast<ServerName*>(OPENSSL_zalloc(sizeof(ServerName)));
  if (name == nullptr || SSL_set_ex_data(ssl.get(), server_name_index(), name) != 1) {
    OPENSSL_free(name);
    std::snprintf(why, size, "cannot set up TLS: out of memory");
    return -1;
  }
  std::snprintf(name->host, sizeof name->host, "%s", host);
  name->port = port;
  offer_session(ssl.get(), ctx, *name);

  // The library drives a blocking handshake read by read; a server that never answers
  // (a plain-text server on the TLS port waits for a line end) would hold the board for
  // ever. So the handshake starts on a non-blocking socket and is finished here against
  // one deadline, then the connection goes back to blocking for the commands.
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += timeout.tv_sec;
  deadline.tv_nsec += static_cast<long>(timeout.tv_usec) * 1000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  if (!set_blocking(c->fd, false)) {
    std::snprintf(why, size, "no handshake: %s", std::strerror(errno));
    return -1;
  }
  c->flags &= ~REDIS_BLOCK;
  SSL* handle = ssl.get();
  if (redisInitiateSSL(c, handle) != REDIS_OK) {
    c->flags |= REDIS_BLOCK;
    const long verdict = SSL_get_verify_result(handle);
    if (verdict != X509_V_OK) {
      describe_verify_error(verdict, host, why, size);
    } else {
      std::snprintf(why, size, "no handshake: %s", c->errstr[0] != '\0' ? c->errstr : "refused");
    }
    return -1;
  }
  (void)ssl.release();  // the context owns it now and frees it with itself

  for (;;) {
    ERR_clear_error();
    const int rv = SSL_connect(handle);
    if (rv == 1) break;
    const int err = SSL_get_error(handle, rv);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      const long left = remaining_ms(deadline);
      pollfd p{c->fd, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      const int n = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::snprintf(why, size, "no handshake: %s did not answer it within %ld s (not a TLS port?)", host,
                      static_cast<long>(timeout.tv_sec));
        return -1;
      }
      continue;
    }
    const long verdict = SSL_get_verify_result(handle);
    if (verdict != X509_V_OK) {
      describe_verify_error(verdict, host, why, size);
    } else if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) {
      std::snprintf(why, size, "no handshake: %s closed the connection", host);
    } else {
      std::snprintf(why, size, "no handshake: %s (not a TLS port?)", openssl_reason());
    }
    return -1;
  }
  c->flags |= REDIS_BLOCK;
  if (!set_blocking(c->fd, true)) {
    std::snprintf(why, size, "no handshake: %s", std::strerror(errno));
    return -1;
  }
  count_handshake(SSL_session_reused(handle) == 1);
  return 0;
}

// The process's context for files, with a reference of the caller's own (SSL_CTX_free it),
// or null with why.
SSL_CTX* context_for(const TlsModuleFiles& files, char* why, std::size_t size) noexcept {
  const char* paths[3] = {files.ca, files.cert, files.key};
  FileIdentity ids[3];
  for (int i = 0; i < 3; ++i) {
    if (std::strlen(paths[i]) >= kPathSize) {
      std::snprintf(why, size, "a TLS file name is longer than %zu bytes", kPathSize - 1);
      return nullptr;
    }
    ids[i] = identify(paths[i]);
  }
  const StateLock lock;
  bool same = state.ctx != nullptr;
  for (int i = 0; same && i < 3; ++i) {
    same = std::strcmp(state.paths[i], paths[i]) == 0 && same_identity(state.files[i], ids[i]);
  }
  if (!same) {
    drop_sessions_locked();
    SSL_CTX_free(state.ctx);
    state.ctx = nullptr;
    SslCtxPtr built = build_context(files, why, size);
    if (!built) return nullptr;
    ++state.statistics.contexts_built;
    state.ctx = built.release();
    for (int i = 0; i < 3; ++i) {
      std::snprintf(state.paths[i], kPathSize, "%s", paths[i]);
      state.files[i] = ids[i];
    }
  }
  SSL_CTX_up_ref(state.ctx);
  return state.ctx;
}

int module_prepare(const TlsModuleFiles* files, char* why, std::size_t size) noexcept {
  const SslCtxPtr ctx(context_for(*files, why, size));
  return ctx ? 0 : -1;
}

int module_handshake(redisContext* c, const TlsModuleFiles* files, const char* host, int port,
                     timeval timeout, char* why, std::size_t size) noexcept {
  const SslCtxPtr ctx(context_for(*files, why, size));
  if (!ctx) return -1;
  if (run_handshake(c, ctx.get(), host, port, timeout, why, size) != 0) {
    forget_session(host, port);
    return -1;
  }
  return 0;
}

void module_statistics(TlsModuleStatistics* out) noexcept {
  const StateLock lock;
  *out = state.statistics;
}

constexpr TlsModuleOps kOps = {
    kTlsModuleAbi,  kTlsModuleHiredis, sizeof(redisContext),
    module_prepare, module_handshake,  module_statistics,
};

}  // namespace

}  // namespace prov

extern "C" __attribute__((visibility("default"))) const prov::TlsModuleOps* prov_tls_module_ops(
    unsigned abi) noexcept {
  return abi == prov::kTlsModuleAbi ? &prov::kOps : nullptr;
}
