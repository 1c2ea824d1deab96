#include "appcore/digest.h"

#include "support/stream.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

Context begin() {
    Context context(EVP_MD_CTX_new());
    if (context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        context.reset();
    return context;
}

bool finish(EVP_MD_CTX* context, uint8_t out[ZK_SHA256_BYTES]) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, digest, &length) != 1 || length != ZK_SHA256_BYTES)
        return false;
    std::memcpy(out, digest, ZK_SHA256_BYTES);
    return true;
}

} // namespace

bool ZK_Digest_sha256(const uint8_t* data, size_t size, uint8_t out[ZK_SHA256_BYTES]) {
    Context context = begin();
    if (!context || (size && EVP_DigestUpdate(context.get(), data, size) != 1))
        return false;
    return finish(context.get(), out);
}

bool ZK_Digest_sha256File(const std::string& path, uint8_t out[ZK_SHA256_BYTES], uint64_t* size,
                          std::string* why) {
    auto fail = [&](int error) {
        if (why)
            *why = path + ": " + std::strerror(error ? error : EIO);
        return false;
    };
    errno = 0;
    ByteStream* stream = ZK_Stream_create(path.c_str(), ZK_STREAM_READ);
    if (!stream)
        return fail(errno);
    Context context = begin();
    std::vector<uint8_t> piece(1 << 16);
    uint64_t total = 0;
    bool ok = context != nullptr;
    while (ok) {
        int64_t n = ZK_Stream_read(stream, piece.size(), piece.data());
        if (n <= 0) {
            // A read that moved nothing is the end only when the stream says so.
            ok = ZK_Stream_atEnd(stream) != 0;
            break;
        }
        total += (uint64_t)n;
        ok = EVP_DigestUpdate(context.get(), piece.data(), (size_t)n) == 1;
    }
    int error = errno;
    ZK_Stream_release(stream);
    if (!ok || !finish(context.get(), out))
        return fail(error);
    if (size)
        *size = total;
    return true;
}

std::string ZK_Digest_hex(const uint8_t* bytes, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}
