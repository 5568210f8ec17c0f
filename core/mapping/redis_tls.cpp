#include "mapping/redis_tls.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mapping/tls_module.h"

namespace prov {

namespace {

// The programs' ELF note of the library they may load at run time, in the form of the
// FDO's "ELF dlopen metadata" (as systemd marks its optional libraries), so that packaging
// and image tools can see the dependency that NEEDED does not list.
#define PROV_TLS_DLOPEN_NOTE                                                            \
  "[{\"feature\":\"tls\",\"description\":\"TLS to the mapping service (REDIS_TLS=1)\"," \
  "\"priority\":\"recommended\",\"soname\":[\"libprov-tls.so\"]}]"
struct DlopenNote {
  std::uint32_t name_size;
  std::uint32_t desc_size;
  std::uint32_t type;
  char name[4];
  char desc[(sizeof(PROV_TLS_DLOPEN_NOTE) + 3) / 4 * 4];
};
[[gnu::used, gnu::section(".note.dlopen"), gnu::aligned(4)]] const DlopenNote kDlopenNote = {
    4, sizeof(PROV_TLS_DLOPEN_NOTE), 0x407c0c0a, "FDO", PROV_TLS_DLOPEN_NOTE};
#undef PROV_TLS_DLOPEN_NOTE

// The modules loaded in this process: one in a program; a test may name others.
struct LoadedModule {
  char path[kRedisTlsPathSize];
  const TlsModuleOps* ops;
};
constexpr std::size_t kModuleSlots = 4;
pthread_mutex_t modules_mutex = PTHREAD_MUTEX_INITIALIZER;
LoadedModule modules[kModuleSlots];

class ModulesLock {
 public:
  ModulesLock() noexcept { pthread_mutex_lock(&modules_mutex); }
  ~ModulesLock() { pthread_mutex_unlock(&modules_mutex); }
  ModulesLock(const ModulesLock&) = delete;
  ModulesLock& operator=(const ModulesLock&) = delete;
};

const TlsModuleOps* loaded_module(const char* path) noexcept {
  for (const LoadedModule& m : modules) {
    if (m.ops != nullptr && std::strcmp(m.path, path) == 0) return m.ops;
  }
  return nullptr;
}

// A TLS reason, cut to kRedisTlsReasonSize as every reason of the module is.
void set_reason(RedisError* error, const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));
void set_reason(RedisError* error, const char* format, ...) noexcept {
  error->err = kRedisErrTls;
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(error->errstr, kRedisTlsReasonSize, format, ap);
  va_end(ap);
}

// The module at path, loaded now if it was not yet; null with error set. It stays loaded
// until the process ends (OpenSSL does not come apart cleanly).
const TlsModuleOps* tls_module(const char* path, RedisError* error) noexcept {
  if (path[0] != '/') {
    // A bare name would be looked up along LD_LIBRARY_PATH: never for a root program.
    set_reason(error, "the TLS module's path '%s' is not absolute", path);
    return nullptr;
  }
  const ModulesLock lock;
  if (const TlsModuleOps* ops = loaded_module(path)) return ops;
  void* handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* detail = ::dlerror();
    set_reason(error, "cannot load the TLS module: %s", detail != nullptr ? detail : path);
    return nullptr;
  }
  using Entry = const TlsModuleOps* (*)(unsigned) noexcept;
  void* symbol = ::dlsym(handle, "prov_tls_module_ops");
  const TlsModuleOps* ops = symbol != nullptr ? reinterpret_cast<Entry>(symbol)(kTlsModuleAbi) : nullptr;
  if (ops == nullptr || ops->abi != kTlsModuleAbi || ops->hiredis != kTlsModuleHiredis ||
      ops->context_size != sizeof(redisContext)) {
    ::dlclose(handle);
    set_reason(error, "the TLS module %s is not the one of this program's build", path);
    return nullptr;
  }
  for (LoadedModule& m : modules) {
    if (m.ops == nullptr) {
      std::snprintf(m.path, sizeof m.path, "%s", path);
      m.ops = ops;
      break;
    }
  }
  // With every slot taken the module still serves this call; later calls load it again,
  // which dlopen answers with the same handle.
  return ops;
}

TlsModuleFiles files_of(const RedisTlsSettings& tls) noexcept {
  return TlsModuleFiles{tls.ca, tls.cert, tls.key};
}

}  // namespace

int redis_tls_prepare(const RedisTlsSettings& tls, RedisError* error) noexcept {
  if (tls.too_long_variable != nullptr) {
    set_reason(error, "%s is longer than %zu bytes", tls.too_long_variable, kRedisTlsPathSize - 1);
    return -1;
  }
  const TlsModuleOps* ops = tls_module(tls.module, error);
  if (ops == nullptr) return -1;
  const TlsModuleFiles files = files_of(tls);
  if (ops->prepare(&files, error->errstr, kRedisTlsReasonSize) == 0) return 0;
  error->err = kRedisErrTls;
  return -1;
}

int redis_tls_handshake(redisContext* c, const RedisTlsSettings& tls, const char* host, int port,
                        timeval timeout, RedisError* error) noexcept {
  const TlsModuleOps* ops = tls_module(tls.module, error);
  if (ops == nullptr) return -1;
  const TlsModuleFiles files = files_of(tls);
  if (ops->handshake(c, &files, host, port, timeout, error->errstr, kRedisTlsReasonSize) == 0) return 0;
  error->err = kRedisErrTls;
  return -1;
}

RedisTlsStatistics redis_tls_statistics(const RedisTlsSettings& tls) noexcept {
  RedisTlsStatistics out{};
  const TlsModuleOps* ops = nullptr;
  {
    const ModulesLock lock;
    ops = loaded_module(tls.module);
  }
  if (ops == nullptr) return out;
  TlsModuleStatistics s{};
  ops->statistics(&s);
  out.contexts_built = s.contexts_built;
  out.handshakes = s.handshakes;
  out.resumed = s.resumed;
  return out;
}

}  // namespace prov
