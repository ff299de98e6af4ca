/*
 * Defines the body-limit error and a reader that pulls a file descriptor's bytes and closes it on
 * destruction.
 */
#include "internal/http/body.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace korvalin::http {

const Error& ErrBodyTooLarge = *new Error(NewError("http: request body too large"));

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> FileBody::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    // A signal that interrupts the read only repeats it.
    if (errno != EINTR) return Errorf("read: {}", strerror(errno));
  }
}

}  // namespace korvalin::http
