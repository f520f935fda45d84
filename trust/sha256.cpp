/*
 * Computes SHA-256 digests through OpenSSL and converts bytes to and from hex. A Sha256 object
 * owns one digest context, and failed_ remembers a failure in Start or Update until Final or SoFar
 * reports it, so adding data needs no result of its own. HashFile feeds such an object from a read
 * loop; HashBytes makes a single call without one.
 */
#include "trust/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace trust {

namespace {

constexpr size_t kReadSize = 64 * 1024;

int HexValue(char c, bool anyCase) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (anyCase && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

EVP_MD_CTX* Ctx(void* p) {
    return static_cast<EVP_MD_CTX*>(p);
}

platform::Error OpenSslFailed() {
    return platform::Error(platform::Error::Kind::kOutOfMemory, "SHA-256 failed in OpenSSL");
}

}  // namespace

std::string BytesToHex(const uint8_t* data, size_t size) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += kHex[data[i] >> 4];
        out += kHex[data[i] & 15];
    }
    return out;
}

std::string ToHex(const Digest& d) {
    return BytesToHex(d.data(), d.size());
}

// The length test comes first, so the loop cannot read past `hex`. A bad digit found later leaves
// the bytes before it already written, so on false the contents of `out` must not be used.
bool HexToBytes(std::string_view hex, uint8_t* out, size_t size, bool anyCase) {
    if (hex.size() != size * 2)
        return false;
    for (size_t i = 0; i < size; ++i) {
        const int hi = HexValue(hex[2 * i], anyCase);
        const int lo = HexValue(hex[2 * i + 1], anyCase);
        if (hi < 0 || lo < 0)
            return false;
        // For example "3f" gives hi = 3 and lo = 15, so 3 << 4 | 15 = 63.
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

std::optional<Digest> DigestFromHex(std::string_view hex) {
    Digest d;
    if (!HexToBytes(hex, d.data(), d.size()))
        return std::nullopt;
    return d;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    Start();
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(Ctx(ctx_));
}

void Sha256::Start() {
    // Assigning the result, not just setting it on failure, lets a successful restart clear an
    // earlier error. Without a context the object stays failed.
    failed_ = ctx_ == nullptr || EVP_DigestInit_ex(Ctx(ctx_), EVP_sha256(), nullptr) != 1;
}

void Sha256::Update(const void* data, size_t size) {
    if (!failed_ && size > 0 && EVP_DigestUpdate(Ctx(ctx_), data, size) != 1)
        failed_ = true;
}

platform::Expected<Digest> Sha256::Final() {
    Digest d{};
    unsigned int len = 0;
    const bool ok =
        !failed_ && EVP_DigestFinal_ex(Ctx(ctx_), d.data(), &len) == 1 && len == d.size();
    // Restarting on both outcomes leaves the object ready for new data. `ok` must be worked out
    // before this, since Start overwrites failed_.
    Start();
    if (!ok)
        return OpenSslFailed();
    return d;
}

platform::Expected<Digest> Sha256::SoFar() const {
    // Finalizing ends a context, so the digest is taken from a copy and ctx_ can go on receiving
    // data. After a failure the copy stays null, which skips the OpenSSL steps; freeing null does
    // nothing.
    EVP_MD_CTX* copy = failed_ ? nullptr : EVP_MD_CTX_new();
    Digest d{};
    unsigned int len = 0;
    const bool ok = copy && EVP_MD_CTX_copy_ex(copy, Ctx(ctx_)) == 1 &&
                    EVP_DigestFinal_ex(copy, d.data(), &len) == 1 && len == d.size();
    EVP_MD_CTX_free(copy);
    if (!ok)
        return OpenSslFailed();
    return d;
}

platform::Expected<Digest> HashBytes(std::string_view bytes) {
    Digest d{};
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_sha256(), nullptr) != 1 ||
        len != d.size())
        return OpenSslFailed();
    return d;
}

platform::Expected<FileHash> HashFile(const std::string& path,
                                      const std::function<void(const uint8_t*, size_t)>& also) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return platform::Error::FromErrno(errno, "opening " + path);
    Sha256 hash;
    std::vector<uint8_t> buf(kReadSize);
    FileHash out;
    for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Saved first because close may change errno.
            const int err = errno;
            close(fd);
            return platform::Error::FromErrno(err, "reading " + path);
        }
        if (n == 0)
            break;
        hash.Update(buf.data(), static_cast<size_t>(n));
        if (also)
            also(buf.data(), static_cast<size_t>(n));
        // Counts the bytes actually hashed, so size and digest agree even if the file changes
        // length during the read.
        out.size += static_cast<uint64_t>(n);
    }
    close(fd);
    auto digest = hash.Final();
    if (!digest)
        return std::move(digest).error();
    out.sha256 = *digest;
    return out;
}

}  // namespace trust
