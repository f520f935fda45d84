/*
 * Makes, derives from, signs with and stores an Ed25519 private seed, leaving the curve work to
 * OpenSSL. A key starts in GenerateSecretKey or in ParseSecretKey, which ReadSecretKeyFile feeds
 * with a file's text; both copy the seed into a SecretKey and then wipe their local array.
 * PublicKeyOf and Sign rebuild the OpenSSL key object from the seed on each call, so only the seed
 * is kept in between. WriteKeyPair stores what FormatSecretKey produces, so the formatter and the
 * parser must agree on the text.
 */
#include "publish/secretkey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/wholefile.h"
#include "trust/evpptr.h"
#include "trust/sha256.h"

namespace publish {

namespace {

using Kind = platform::Error::Kind;

// ParseSecretKey spells this word out again with its trailing space: the two must change together.
constexpr std::string_view kSecretWord = "ed25519-secret";

platform::Error OpenSslFailed(const char* what) {
    return platform::Error(Kind::kOutOfMemory, std::string(what) + " failed in OpenSSL");
}

platform::Error BadKey(std::string cause) {
    return platform::Error(Kind::kBadData, std::move(cause));
}

// Null when OpenSSL cannot build the key; callers test the pointer ahead of their first OpenSSL
// call.
trust::PkeyPtr PrivateKey(const SecretKey& key) {
    return trust::PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed().data(),
                                                       key.seed().size()));
}

// The file may have been edited elsewhere: a CR before its LF is tolerated.
std::string_view StripCr(std::string_view line) {
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

}  // namespace

// OPENSSL_cleanse, because a compiler may drop a plain memset of memory that is about to go away.
// A copied key has a seed of its own and wipes it here too.
SecretKey::~SecretKey() {
    OPENSSL_cleanse(seed_.data(), seed_.size());
}

platform::Expected<SecretKey> GenerateSecretKey() {
    std::array<uint8_t, 32> seed;
    // Any result but 1 must stop here: the array is uninitialised and would otherwise become the
    // key.
    if (RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) != 1)
        return OpenSslFailed("drawing a random key");
    SecretKey key(seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    return key;
}

platform::Expected<trust::PublicKey> PublicKeyOf(const SecretKey& key) {
    trust::PkeyPtr pkey = PrivateKey(key);
    trust::PublicKey pub{};
    // Goes in as the room in `pub` and comes back as the bytes written, hence the comparison
    // afterwards.
    size_t len = pub.size();
    if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 ||
        len != pub.size())
        return OpenSslFailed("deriving the public key");
    return pub;
}

platform::Expected<trust::Signature> Sign(const SecretKey& key, std::string_view message) {
    trust::PkeyPtr pkey = PrivateKey(key);
    trust::MdCtxPtr ctx(EVP_MD_CTX_new());
    trust::Signature sig{};
    size_t len = sig.size();
    // Ed25519 hashes the message itself: no digest is named.
    if (!pkey || !ctx ||
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        len != sig.size())
        return OpenSslFailed("signing");
    return sig;
}

std::string FormatSecretKey(const SecretKey& key) {
    return std::string(kSecretWord) + " " +
           trust::BytesToHex(key.seed().data(), key.seed().size()) + "\n";
}

platform::Expected<SecretKey> ParseSecretKey(std::string_view text) {
    // The LF goes first and then the CR before it; the other way round, StripCr would see the LF
    // and leave the CR among the hex digits.
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    text = StripCr(text);
    // substr clamps its length, so a short or empty text just compares unequal. Past this test
    // there are at least 15 characters, and the substr(15) below cannot throw.
    if (text.substr(0, kSecretWord.size() + 1) != "ed25519-secret ")
        return BadKey("not a secret key (it must be one line \"ed25519-secret HEX\")");
    std::array<uint8_t, 32> seed;
    if (!trust::HexToBytes(text.substr(kSecretWord.size() + 1), seed.data(), seed.size(), true))
        return BadKey("the secret key is not 64 hex digits on one line");
    SecretKey key(seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    return key;
}

platform::Status WriteKeyPair(const std::string& secretPath, const std::string& publicPath,
                              const SecretKey& key, std::string_view comment) {
    auto pub = PublicKeyOf(key);
    if (!pub)
        return std::move(pub).error();
    // Both names are checked first, so that a refusal leaves nothing new behind.
    for (const std::string* p : {&secretPath, &publicPath}) {
        // lstat, so that a dangling symlink counts as taken; stat would report ENOENT for it.
        struct stat st;
        if (lstat(p->c_str(), &st) == 0)
            return platform::Error(Kind::kIo, "already exists; a key file is never replaced")
                .In(*p);
        // Only ENOENT shows that the name is free; after EACCES, say, it is still unknown.
        if (errno != ENOENT)
            return platform::Error::FromErrno(errno, "looking for " + *p);
    }
    auto create = [](const std::string& path, std::string_view bytes,
                     mode_t mode) -> platform::Status {
        platform::Status made = platform::CreateNewFile(path, bytes, mode);
        if (!made && made.error().code() == EEXIST)
            return platform::Error(Kind::kIo, "already exists; a key file is never replaced")
                .In(path);
        if (!made)
            return made;
        // The umask may have taken bits away (it never adds any); the mode is exact.
        if (chmod(path.c_str(), mode) != 0) {
            // Saved first, since unlink may overwrite errno.
            const int err = errno;
            unlink(path.c_str());
            return platform::Error::FromErrno(err, "setting the mode of " + path);
        }
        return {};
    };
    std::string secretText = FormatSecretKey(key);
    platform::Status s = create(secretPath, secretText, 0600);
    // Wiped before the result is looked at, so a failed write leaves no copy of the text either.
    OPENSSL_cleanse(secretText.data(), secretText.size());
    if (!s)
        return s;
    if (auto p = create(publicPath, trust::FormatPublicKey(*pub, comment), 0644); !p) {
        // A pair is written whole or not at all: without its public half the secret file goes too.
        unlink(secretPath.c_str());
        return p;
    }
    return {};
}

platform::Expected<SecretKey> ReadSecretKeyFile(const std::string& path) {
    auto text = platform::ReadWholeFile(path, trust::kMaxKeyFileSize);
    if (!text)
        return std::move(text).error();
    auto key = ParseSecretKey(*text);
    // Also done ahead of the test, for a text that was refused; a parsed key holds its own copy of
    // the seed.
    OPENSSL_cleanse(text->data(), text->size());
    if (!key)
        return std::move(key).error().In(path);
    return key;
}

}  // namespace publish
