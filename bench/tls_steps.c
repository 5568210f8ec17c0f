/* Where the client side of a board's TLS goes, for bench/tls_bench.sh: the steps the TLS
 * module takes in a fresh process, each timed on its own, over the system's OpenSSL as
 * the module uses it. OpenSSL's set-up with the system's openssl.cnf, one client context
 * with certificate verification, the CA read into its store, a full handshake with the
 * certificate checked against the address, then a second connection that offers the
 * first one's session. Prints one line of milliseconds; exits 1 when a step fails.
 * (Loading libssl and libcrypto is measured by the script, as whole processes.)
 *
 *   tls_steps CA_FILE PORT      (server on 127.0.0.1) */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static SSL_SESSION* kept;

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static int keep_session(SSL* ssl, SSL_SESSION* session) {
  (void)ssl;
  if (kept == NULL) kept = SSL_SESSION_dup(session);
  return 0;
}

/* Connects, makes the handshake (its time in *handshake_ms) and one PING; 1 when the
 * session was resumed, 0 when not, -1 on failure. */
static int connect_once(SSL_CTX* ctx, int port, double* handshake_ms) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {0};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)port);
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (fd < 0 || connect(fd, (const struct sockaddr*)&addr, sizeof addr) != 0) return -1;
  SSL* ssl = SSL_new(ctx);
  if (ssl == NULL || X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1") != 1) return -1;
  if (kept != NULL) SSL_set_session(ssl, kept);
  SSL_set_fd(ssl, fd);
  const double start = now_ms();
  if (SSL_connect(ssl) != 1 || SSL_get_verify_result(ssl) != X509_V_OK) {
    ERR_print_errors_fp(stderr);
    return -1;
  }
  *handshake_ms = now_ms() - start;
  char reply[64];
  if (SSL_write(ssl, "*1\r\n$4\r\nPING\r\n", 14) != 14 || SSL_read(ssl, reply, sizeof reply) <= 0) return -1;
  const int resumed = SSL_session_reused(ssl);
  SSL_free(ssl);
  close(fd);
  return resumed;
}

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  const double t0 = now_ms();
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, NULL) != 1) return 1;
  const double t1 = now_ms();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == NULL) return 1;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, keep_session);
  const double t2 = now_ms();
  FILE* ca = fopen(argv[1], "r");
  if (ca == NULL) return 1;
  int loaded = 0;
  for (X509* cert; (cert = PEM_read_X509(ca, NULL, NULL, NULL)) != NULL; X509_free(cert)) {
    loaded += X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), cert) == 1;
  }
  fclose(ca);
  ERR_clear_error();
  if (loaded == 0) return 1;
  const double t3 = now_ms();
  double full = 0;
  double resumed = 0;
  if (connect_once(ctx, atoi(argv[2]), &full) != 0) return 1;
  if (connect_once(ctx, atoi(argv[2]), &resumed) != 1) return 1;
  printf("%.3f %.3f %.3f %.3f %.3f\n", t1 - t0, t2 - t1, t3 - t2, full, resumed);
  SSL_CTX_free(ctx);
  SSL_SESSION_free(kept);
  return 0;
}
