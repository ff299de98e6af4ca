#pragma once
// Identifiers that only have to be distinct, never secret: request IDs,
// trace and span IDs. They come from a per-thread generator seeded once
// from the kernel, so drawing one costs no system call. Tokens, keys and
// session IDs come from crypto::RandomBytes / RandomString instead.

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvalin::ids {

uint64_t RandomUint64();
// n letters and digits (62 symbols), uniformly drawn.
std::string RandomID(size_t n);
// n random bytes as 2n lowercase hex digits.
std::string RandomHex(size_t n);

}  // namespace korvalin::ids
