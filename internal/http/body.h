#pragma once
// Bodies read piece by piece instead of held whole: the request body of a
// route that streams it (Route::StreamBody), a response sent from a file,
// and a response the client hands over unread (Client::DoStream).

#include <cstdint>

#include "internal/errors.h"

namespace korvalin::http {

// The body of a streamed request ran past its route's limit.
extern const Error& ErrBodyTooLarge;  // "http: request body too large"

class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads at most n bytes into buf; 0 once the body has ended. Blocks until
  // some bytes arrive.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// Reads an open file from its current offset; the descriptor is closed with
// the reader.
class FileBody final : public BodyReader {
 public:
  explicit FileBody(int fd) : fd_(fd) {}
  ~FileBody() override;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
};

}  // namespace korvalin::http
