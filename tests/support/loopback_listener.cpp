/*
 * Makes a loopback TCP socket and hands its descriptor and port to the object after bind, listen
 * and getsockname have succeeded, so that a failure on the way leaves both members at the defaults
 * that valid() and port() report.
 */
#include "loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace provtest {

LoopbackListener::LoopbackListener(int backlog, const std::function<void(int fd)>& prepare) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (prepare) prepare(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // close() may set errno itself, so the cause is carried across it.
    const int error = errno;  // for the caller's message
    ::close(fd);
    errno = error;
    return;
  }
  fd_ = fd;
  port_ = ntohs(addr.sin_port);
}

int LoopbackListener::accept() const {
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

void LoopbackListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace provtest
