/*
 * Converts Ed25519 public keys to and from text and checks signatures through OpenSSL's EVP calls.
 * A key file goes from ReadTrustedKeysFile to ParseTrustedKeys, which splits it into lines and
 * hands each key line to ParsePublicKeyLine; ParseKeyList instead splits one string into words and
 * decodes them itself. Both list readers stop at the first bad item, so a caller gets the whole
 * set or an error, not a partial set.
 */
#include "trust/publisherkey.h"

#include <openssl/evp.h>

#include <algorithm>

#include "platform/wholefile.h"
#include "trust/evpptr.h"
#include "trust/sha256.h"

namespace trust {

namespace {

using Kind = platform::Error::Kind;

constexpr std::string_view kPublicWord = "ed25519";

platform::Error BadKey(std::string cause) {
    return platform::Error(Kind::kBadData, std::move(cause));
}

std::string_view StripCr(std::string_view line) {
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

bool IsKeySeparator(char c) {
    return c == ' ' || c == ',' || c == ';' || c == '\t' || c == '\n' || c == '\r';
}

// Keeps the order of first appearance, which a sort or a set would lose; the linear search suits a
// handful of keys.
void AddOnce(std::vector<PublicKey>& keys, const PublicKey& k) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end())
        keys.push_back(k);
}

}  // namespace

bool Verify(const PublicKey& key, std::string_view message, const Signature& signature) {
    PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    // The message goes in as one call because Ed25519 has no incremental update in OpenSSL. A
    // mismatch gives 0 and other failures may give a negative value, so the result must be
    // compared with 1, not tested for being nonzero.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

std::string FormatPublicKey(const PublicKey& key, std::string_view comment) {
    std::string line = std::string(kPublicWord) + " " + BytesToHex(key.data(), key.size());
    std::string clean;
    for (char c : comment) {
        // Without the cast, a UTF-8 byte such as 0xC3 would be negative where char is signed and
        // would be dropped as a control character.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F)
            clean += c;
    }
    if (!clean.empty())
        line += " " + clean;
    return line + "\n";
}

platform::Expected<PublicKey> ParsePublicKeyLine(std::string_view line) {
    line = StripCr(line);
    if (line.substr(0, kPublicWord.size() + 1) != "ed25519 ")
        return BadKey("not a public key line (it must start with \"ed25519 \")");
    std::string_view hex = line.substr(kPublicWord.size() + 1);
    // What follows the next space is the comment and is ignored. Two spaces after the word leave
    // an empty key text, which the hex check refuses.
    const size_t space = hex.find(' ');
    if (space != std::string_view::npos)
        hex = hex.substr(0, space);
    PublicKey key{};
    if (!HexToBytes(hex, key.data(), key.size(), true))
        return BadKey("the key is not 64 hex digits");
    return key;
}

platform::Expected<std::vector<PublicKey>> ParseTrustedKeys(std::string_view text) {
    std::vector<PublicKey> keys;
    size_t pos = 0;
    for (int lineNo = 1; pos < text.size(); ++lineNo) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = StripCr(text.substr(pos, end - pos));
        // For a last line without LF this is size + 1, which still ends the loop.
        pos = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        auto key = ParsePublicKeyLine(line);
        if (!key)
            return std::move(key).error().In("line " + std::to_string(lineNo));
        AddOnce(keys, *key);
    }
    return keys;
}

platform::Expected<std::vector<PublicKey>> ParseKeyList(std::string_view list) {
    std::vector<PublicKey> keys;
    size_t pos = 0;
    while (pos < list.size()) {
        if (IsKeySeparator(list[pos])) {
            ++pos;
            continue;
        }
        size_t end = pos;
        while (end < list.size() && !IsKeySeparator(list[end]))
            ++end;
        const std::string_view word = list.substr(pos, end - pos);
        pos = end;
        // The word is skipped wherever it stands, but the comment of a pasted line is not: its
        // words are taken for keys and refused.
        if (word == kPublicWord)
            continue;
        PublicKey key{};
        if (!HexToBytes(word, key.data(), key.size(), true))
            return BadKey("\"" + std::string(word) + "\" is not a key of 64 hex digits");
        AddOnce(keys, key);
    }
    return keys;
}

platform::Expected<std::vector<PublicKey>> ReadTrustedKeysFile(const std::string& path) {
    auto text = platform::ReadWholeFile(path, kMaxKeyFileSize);
    if (!text)
        return std::move(text).error();
    auto keys = ParseTrustedKeys(*text);
    if (!keys)
        return std::move(keys).error().In(path);
    return keys;
}

}  // namespace trust
