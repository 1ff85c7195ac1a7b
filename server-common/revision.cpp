/*
 * Computes SHA-256 through OpenSSL's EVP interface and converts hashes to and from entity tags.
 * sha256_hex is the one-shot use of the hasher: construct, update any number of times, finish
 * once. The two tag functions only handle strings and compute no hash; a lower-case hexadecimal
 * hash survives the trip through both unchanged.
 */
#include "server-common/revision.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "server-common/unicode.hpp"

namespace tw::common {

namespace {

std::string to_hex(const unsigned char* digest, unsigned int length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(length * 2, '0');
    for (unsigned int i = 0; i < length; ++i) {
        // High half of the byte first, so 0xaf becomes "af".
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 0x0f];
    }
    return out;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
    Sha256Hasher hasher;
    hasher.update(data);
    return hasher.finish_hex();
}

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
    // EVP_MD_CTX_free accepts null, so one clean-up serves both a failed allocation and a failed
    // init.
    if (ctx_ == nullptr ||
        EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(
            static_cast<EVP_MD_CTX*>(ctx_));  // the destructor does not run after a throw
        throw std::runtime_error("SHA-256 unavailable");
    }
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Hasher::update(std::string_view data) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string Sha256Hasher::finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &length);
    return to_hex(digest, length);
}

std::string etag_for_hash(std::string_view hash) {
    std::string tag;
    // Nine more characters than the hash: seven for sha256: and two quotes.
    tag.reserve(hash.size() + 9);
    tag += "\"sha256:";
    tag += hash;
    tag += '"';
    return tag;
}

std::optional<std::string> hash_from_etag(std::string_view header_value) {
    std::string_view v = unicode::trim_white_space(header_value);
    // Tested before the quotes are stripped, because the W/ mark stands outside them.
    if (v.size() >= 2 && v.starts_with("W/")) return std::nullopt;
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    constexpr std::string_view kPrefix = "sha256:";
    // What follows the prefix is not checked for length or digits: "sha256:AB" gives "ab", and a
    // bare "sha256:" gives an empty string rather than none.
    if (v.size() > 6 && v.starts_with(kPrefix)) {
        std::string hash(v.substr(kPrefix.size()));
        for (char& c : hash) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return hash;
    }
    return std::nullopt;
}

}  // namespace tw::common
