// The interface between the programs and their TLS module, libprov-tls.so: hiredis's TLS
// layer and the client side of TLS, linked against the system's OpenSSL. A program loads
// the module (redis_tls.cpp) only when TLS is on, so a program in plain mode neither maps
// nor relocates OpenSSL. Both sides are built from the same tree; the module refuses a
// caller of another interface version or another hiredis.
#pragma once

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <cstddef>

namespace prov {

inline constexpr unsigned kTlsModuleAbi = 1;
// hiredis's version as one number: the module drives the caller's redisContext with its
// own copy of hiredis's TLS layer, so both must know the same structure.
inline constexpr unsigned kTlsModuleHiredis = HIREDIS_MAJOR * 10000U + HIREDIS_MINOR * 100U + HIREDIS_PATCH;

// The files of one TLS setting: the CA (required), the client certificate and key (both
// empty, or both named). Texts owned by the caller.
struct TlsModuleFiles {
  const char* ca;
  const char* cert;
  const char* key;
};

// What the module has done in this process.
struct TlsModuleStatistics {
  unsigned long contexts_built;  // TLS contexts built (the CA and key files read)
  unsigned long handshakes;      // handshakes completed
  unsigned long resumed;         // of them, those that resumed an earlier session
};

struct TlsModuleOps {
  unsigned abi;
  unsigned hiredis;
  std::size_t context_size;  // sizeof(redisContext) of the module's hiredis
  // The process's TLS context for files, built on first use and again only when one of
  // the files has changed (path, identity, size, time or mode). 0, or -1 with why (size
  // bytes): no CA, a file that cannot be read, a key open to group or others, a
  // certificate without its key.
  int (*prepare)(const TlsModuleFiles* files, char* why, std::size_t size) noexcept;
  // The handshake on the freshly connected c within timeout, over the context of files,
  // offering the session of an earlier connection to host:port when there is one (the
  // server may refuse it and make a full handshake). The certificate must chain to the
  // CA and name host. 0, or -1 with why in the words of the verification.
  int (*handshake)(redisContext* c, const TlsModuleFiles* files, const char* host, int port, timeval timeout,
                   char* why, std::size_t size) noexcept;
  void (*statistics)(TlsModuleStatistics* out) noexcept;
};

}  // namespace prov

// The module's one exported symbol: its operations when abi is kTlsModuleAbi, else null.
extern "C" const prov::TlsModuleOps* prov_tls_module_ops(unsigned abi) noexcept;
