// Content hashes and their HTTP entity-tag form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw::common {

// Lowercase hexadecimal SHA-256 of the bytes: always 64 characters.
std::string sha256_hex(std::string_view data);

// Incremental SHA-256 for content that arrives in pieces (streamed bodies,
// large files). Not copyable; one hasher per stream.
class Sha256Hasher {
  public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;

    void update(std::string_view data);
    // The content hash of everything passed to update; the hasher is spent.
    std::string finish_hex();

  private:
    void* ctx_;  // EVP_MD_CTX
};

// "\"sha256:" + hash + "\"", the hash unchanged.
std::string etag_for_hash(std::string_view hash);

// The hash named by an entity tag, lower-cased; none for a weak tag ("W/...")
// or a value that does not begin with "sha256:" once quotes are stripped.
std::optional<std::string> hash_from_etag(std::string_view header_value);

}  // namespace tw::common
