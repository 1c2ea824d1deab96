// SHA-256 of bytes and of files, from OpenSSL's libcrypto (never our own).
//
// Qt-free; no state between calls, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr size_t ZK_SHA256_BYTES = 32;

// The digest of `size` bytes at `data` into `out`. False only when the
// library cannot make one (out of memory); *out is then untouched.
[[nodiscard]] bool ZK_Digest_sha256(const uint8_t* data, size_t size, uint8_t out[ZK_SHA256_BYTES]);
// The digest of the regular file at `path`, read in pieces, and its size
// (optional). False with *why ("PATH: reason") when it cannot be read whole.
[[nodiscard]] bool ZK_Digest_sha256File(const std::string& path, uint8_t out[ZK_SHA256_BYTES],
                                        uint64_t* size, std::string* why);
// Lower-case hexadecimal of `size` bytes.
std::string ZK_Digest_hex(const uint8_t* bytes, size_t size);
