/*
 * Turns the TLS settings into an encrypted Redis connection: the variables are read, an OpenSSL
 * context is built from the CA and an optional client pair, and the handshake is run on a hiredis
 * context that is already connected. Reading reports no failure itself; a path that is too long is
 * noted in the settings and refused when the context is built. The later steps put their reason
 * into why and print nothing, so the caller decides how it is shown.
 */
#include "redis_tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis_ssl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "build_profile.h"
#include "unique_fd.h"

namespace prov {

namespace {

// An unset or empty variable takes the build's default. false when the text did not fit.
bool read_path(const char* name, const char* fallback, char* out, std::size_t size) noexcept {
  const char* text = std::getenv(name);
  if (text == nullptr || text[0] == '\0') text = fallback != nullptr ? fallback : "";
  const std::size_t len = std::strlen(text);
  // A text of exactly size bytes is refused too, because the terminator needs one. The result is
  // emptied, not cut, so a shortened path can never name another file.
  if (len >= size) {
    out[0] = '\0';
    return false;
  }
  std::memcpy(out, text, len + 1);
  return true;
}

struct SslDeleter {
  void operator()(SSL* s) const noexcept { SSL_free(s); }
};
struct X509Deleter {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The last OpenSSL error of this thread as a short text, the queue emptied.
const char* openssl_reason() noexcept {
  // The code is fetched before the queue is cleared. The text it maps to is OpenSSL's static
  // string, so it outlives the clearing; a code without a text gives null.
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  const char* r = e != 0 ? ERR_reason_error_string(e) : nullptr;
  return r != nullptr ? r : "unknown error";
}

// Opens a PEM file for reading, close-on-exec. With owner_only, a file that group or
// others may read or write is refused: a client key readable by others is no secret.
FilePtr open_pem(const char* path, bool owner_only, const char* what, char* why, std::size_t size) noexcept {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    std::snprintf(why, size, "cannot read %s %s: %s", what, path, std::strerror(errno));
    return FilePtr{};
  }
  // The checks use the open descriptor, not the path, so the file examined is the very file that
  // is read afterwards.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::snprintf(why, size, "%s %s is not a regular file", what, path);
    return FilePtr{};
  }
  // Mode 0640 leaves 0040 under this mask and is refused; 0600 leaves 0 and passes.
  if (owner_only && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    std::snprintf(why, size, "%s %s is readable by others (mode %04o): chmod 600 it", what, path,
                  static_cast<unsigned>(st.st_mode & 07777));
    return FilePtr{};
  }
  // fdopen takes the descriptor over only when it succeeds. Until then fd still owns it and closes
  // it on the error return.
  FilePtr f(::fdopen(fd.get(), "r"));
  if (!f) {
    std::snprintf(why, size, "cannot read %s %s: %s", what, path, std::strerror(errno));
    return FilePtr{};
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

// Zero or negative once the deadline has passed. The nanosecond part may be negative: from 9.9 s
// to 10.1 s gives 1000 - 800 = 200 ms. The monotonic clock keeps a change of the system time from
// stretching or cutting the wait.
long remaining_ms(const timespec& deadline) noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (deadline.tv_sec - now.tv_sec) * 1000L + (deadline.tv_nsec - now.tv_nsec) / 1000000L;
}

// Changes O_NONBLOCK alone and keeps the other status flags. On false, errno still holds the
// reason for the caller's message.
bool set_blocking(int fd, bool blocking) noexcept {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

}  // namespace

RedisTlsSettings redis_read_tls_settings(const BuildProfile& profile) noexcept {
  RedisTlsSettings s{};
  const char* on = std::getenv("REDIS_TLS");
  // A non-empty value decides alone, and only "1" means on: "0" or "true" turns TLS off even where
  // the profile has it on. Unset or empty takes the profile's choice.
  s.on = on != nullptr && on[0] != '\0' ? std::strcmp(on, "1") == 0 : profile.redis_tls_default;
  if (!read_path("REDIS_TLS_CA", profile.redis_tls_ca_default, s.ca, sizeof s.ca)) {
    s.too_long_variable = "REDIS_TLS_CA";
  }
  // The path is read first in the condition, so it is filled even when an earlier variable was too
  // long; the first such name is the one kept.
  if (!read_path("REDIS_TLS_CERT", profile.redis_tls_cert_default, s.cert, sizeof s.cert) &&
      s.too_long_variable == nullptr) {
    s.too_long_variable = "REDIS_TLS_CERT";
  }
  if (!read_path("REDIS_TLS_KEY", profile.redis_tls_key_default, s.key, sizeof s.key) &&
      s.too_long_variable == nullptr) {
    s.too_long_variable = "REDIS_TLS_KEY";
  }
  return s;
}

// Works on settings and files only, without touching the network. Null means failure, with why
// filled; the ctx handle frees a half-built context on every early return.
SslCtxPtr redis_tls_context(const RedisTlsSettings& tls, char* why, std::size_t size) noexcept {
  if (tls.too_long_variable != nullptr) {
    std::snprintf(why, size, "%s is longer than %zu bytes", tls.too_long_variable, kRedisTlsPathSize - 1);
    return SslCtxPtr{};
  }
  if (tls.ca[0] == '\0') {
    std::snprintf(why, size, "no CA: REDIS_TLS=1 needs REDIS_TLS_CA (or the build's PROV_REDIS_TLS_CA)");
    return SslCtxPtr{};
  }
  // True when exactly one of the two is empty.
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
  // With SSL_VERIFY_PEER a server certificate that fails the check ends the handshake; the null
  // callback leaves that decision to OpenSSL.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  // The CA: every certificate of the file goes into the trust store.
  FilePtr ca = open_pem(tls.ca, false, "CA", why, size);
  if (!ca) return SslCtxPtr{};
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  int loaded = 0;
  for (;;) {
    std::unique_ptr<X509, X509Deleter> cert(PEM_read_X509(ca.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    // The store takes its own reference, so cert can be freed at the end of each round.
    if (X509_STORE_add_cert(store, cert.get()) == 1) ++loaded;
  }
  ERR_clear_error();  // the end of the file reads as an error
  if (loaded == 0) {
    std::snprintf(why, size, "CA %s holds no certificate", tls.ca);
    return SslCtxPtr{};
  }

  if (tls.cert[0] != '\0') {
    // The key goes through open_pem, not straight to OpenSSL by path, so that the owner-only check
    // applies to it.
    FilePtr key_file = open_pem(tls.key, true, "client key", why, size);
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
    // The certificate is already loaded, which lets a key from another pair be found here and not
    // during the handshake.
    if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
      std::snprintf(why, size, "client key %s does not belong to %s: %s", tls.key, tls.cert,
                    openssl_reason());
      return SslCtxPtr{};
    }
  }
  return ctx;
}

// Expects c connected and blocking. On 0 it is encrypted and blocking again; after -1 it may still
// be non-blocking or half way through a handshake, so it must be dropped, not used for commands.
int redis_tls_handshake(redisContext* c, SSL_CTX* ctx, const char* host, timeval timeout, char* why,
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
  // Only room for inet_pton to write to, enough for an IPv6 address; the parsed bytes are not
  // used.
  unsigned char addr[16];
  const bool is_ip = inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // SNI is sent in the host name branch only, since the standard allows no literal addresses
  // there. Both branches give 1 on success.
  const int named = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host)
                          : X509_VERIFY_PARAM_set1_host(param, host, 0) == 1 &&
                                SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                                         const_cast<char*>(host)) == 1;
  if (named != 1) {
    std::snprintf(why, size, "cannot check the certificate against '%s'", host);
    return -1;
  }

  // The library drives a blocking handshake read by read; a server that never answers
  // (a plain-text server on the TLS port waits for a line end) would hold the board for
  // ever. So the handshake starts on a non-blocking socket and is finished here against
  // one deadline, then the connection goes back to blocking for the commands.
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += timeout.tv_sec;
  deadline.tv_nsec += static_cast<long>(timeout.tv_usec) * 1000L;
  // Carries a full second over: 900000000 ns plus 200 ms becomes one more second and 100000000 ns.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  if (!set_blocking(c->fd, false)) {
    std::snprintf(why, size, "no handshake: %s", std::strerror(errno));
    return -1;
  }
  // hiredis looks at this flag, not at the socket: with it cleared, a handshake that still waits
  // for data counts as started and not as failed.
  c->flags &= ~REDIS_BLOCK;
  SSL* handle = ssl.get();
  // On failure hiredis does not take the SSL object, so handle is still valid for the verdict
  // below and ssl frees it.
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
    // SSL_get_error also looks at this thread's error queue, so an old entry would distort its
    // answer.
    ERR_clear_error();
    // Resumes where the last attempt stopped, and returns 1 at once if the handshake is already
    // complete.
    const int rv = SSL_connect(handle);
    if (rv == 1) break;
    const int err = SSL_get_error(handle, rv);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      const long left = remaining_ms(deadline);
      pollfd p{c->fd, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      // The time left is worked out anew each round, so a server that sends a few bytes at a time
      // cannot extend the deadline.
      const int n = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::snprintf(why, size, "no handshake: %s did not answer it within %ld s (not a TLS port?)", host,
                      static_cast<long>(timeout.tv_sec));
        return -1;
      }
      continue;
    }
    // The verdict is asked first, because a refused certificate also shows up as a general SSL
    // error, which would hide the real reason.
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
  // Flag and socket go back together: redisCommand waits for its reply only while REDIS_BLOCK is
  // set.
  c->flags |= REDIS_BLOCK;
  if (!set_blocking(c->fd, true)) {
    std::snprintf(why, size, "no handshake: %s", std::strerror(errno));
    return -1;
  }
  return 0;
}

}  // namespace prov
