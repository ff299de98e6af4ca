#include "internal/http/stream.h"

namespace korvalin::http {

// Never destroyed: a connection's thread may still time out or close while
// the process's static destructors run.
const Error& ErrTimeout = *new Error(NewError("i/o timeout"));
const Error& ErrClosed = *new Error(NewError("use of closed network connection"));

}  // namespace korvalin::http
