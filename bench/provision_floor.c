/* The floor of a one-shot provisioning, for the benchmarks: exactly the traffic and the
 * writes the programs must make, with the same static hiredis and nothing else. A lookup
 * connection (AUTH when REDIS_AUTH is set, HGET), the interfaces file replaced as durably
 * as the programs replace it (a temporary file in the same directory, fsync, rename over
 * the file, fsync of the directory: a power cut leaves the old file or the new one),
 * followed by the system-wide sync, an audit connection (AUTH, TIME, two LPUSH).
 *
 *   provision_floor POOL BATCH AUDIT_KEY INTERFACES_PATH      (REDIS_HOST, REDIS_PORT) */
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static redisContext* open_service(void) {
  const char* host = getenv("REDIS_HOST");
  const char* port = getenv("REDIS_PORT");
  const char* auth = getenv("REDIS_AUTH");
  const struct timeval timeout = {3, 0};
  redisContext* c = redisConnectWithTimeout(host ? host : "127.0.0.1", port ? atoi(port) : 6379, timeout);
  if (c == NULL || c->err) {
    fprintf(stderr, "connect error\n");
    exit(2);
  }
  if (auth != NULL && auth[0] != '\0') {
    redisReply* r = redisCommand(c, "AUTH %s", auth);
    if (r == NULL || r->type == REDIS_REPLY_ERROR) exit(2);
    freeReplyObject(r);
  }
  return c;
}

int main(int argc, char** argv) {
  if (argc != 5) return 64;
  char mac[32] = "";
  redisContext* c = open_service();
  redisReply* r = redisCommand(c, "HGET %s %s", argv[1], argv[2]);
  if (r == NULL || r->type != REDIS_REPLY_STRING || r->len >= sizeof mac) return 2;
  memcpy(mac, r->str, r->len + 1);
  freeReplyObject(r);
  redisFree(c);

  char text[512];
  const int n = snprintf(text, sizeof text,
                         "auto lo\niface lo inet loopback\nauto eth0\niface eth0 inet static\n"
                         "address 10.10.12.12\nnetmask 255.255.255.0\ngateway 10.10.12.1\n"
                         "hwaddress ether %s\n",
                         mac);
  char temp[4096];
  char dir[4096];
  snprintf(temp, sizeof temp, "%s.XXXXXX", argv[4]);
  snprintf(dir, sizeof dir, "%s", argv[4]);
  const int fd = mkstemp(temp);
  if (fd < 0 || write(fd, text, (size_t)n) != n || fchmod(fd, 0644) != 0 || fsync(fd) != 0 ||
      close(fd) != 0 || rename(temp, argv[4]) != 0)
    return 3;
  const int dfd = open(dirname(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || fsync(dfd) != 0 || close(dfd) != 0) return 3;
  sync();

  c = open_service();
  r = redisCommand(c, "TIME");
  if (r == NULL || r->type != REDIS_REPLY_ARRAY || r->elements < 1) return 0;
  char record[256];
  snprintf(record, sizeof record, "ts_cn=%s batch=%s mac=%s", r->element[0]->str, argv[2], mac);
  freeReplyObject(r);
  freeReplyObject(redisCommand(c, "LPUSH %s %s", argv[3], record));
  freeReplyObject(redisCommand(c, "LPUSH %s:%s %s", argv[3], argv[2], record));
  redisFree(c);
  return 0;
}
