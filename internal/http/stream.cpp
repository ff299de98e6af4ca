#include "internal/http/stream.h"

namespace korvalin::http {

const Error ErrTimeout = NewError("i/o timeout");
const Error ErrClosed = NewError("use of closed network connection");

}  // namespace korvalin::http
