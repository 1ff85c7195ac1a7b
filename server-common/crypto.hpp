// Small secrets kept encrypted at rest: a per-installation 32-byte key in a
// key file readable only by its owner, and texts encrypted with AES-256-GCM
// into one printable line "nonce:tag:ciphertext" (each field standard Base64
// with '=' padding; no version prefix, no associated data).
//
// The functions keep no state and are safe to call from several threads.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "server-common/types.hpp"

namespace tw::common::crypto {

inline constexpr std::size_t key_length = 32;
inline constexpr std::size_t nonce_length = 12;
inline constexpr std::size_t tag_length = 16;

using Key = std::array<unsigned char, key_length>;

// The error of key loading and text encryption, with its fixed message texts.
class CryptoError {
  public:
    enum class Kind { Format, Base64, Cipher, KeyFile };

    static CryptoError format() { return CryptoError(Kind::Format, {}, {}); }
    static CryptoError base64(std::string decoder_text) {
        return CryptoError(Kind::Base64, {}, std::move(decoder_text));
    }
    static CryptoError cipher(std::string text) {
        return CryptoError(Kind::Cipher, {}, std::move(text));
    }
    static CryptoError key_file(std::string path, std::string text) {
        return CryptoError(Kind::KeyFile, std::move(path), std::move(text));
    }

    Kind kind() const { return kind_; }
    // The key file's path for KeyFile, empty otherwise.
    const std::string& path() const { return path_; }
    // The payload text (decoder text, cipher text or key-file message).
    const std::string& detail() const { return detail_; }

    // "invalid encrypted format (expected iv:tag:ciphertext)", "base64 decode: {}",
    // "aes-gcm: {}", "key file {path}: {}".
    std::string message() const;

    bool operator==(const CryptoError&) const = default;

  private:
    CryptoError(Kind kind, std::string path, std::string detail)
        : kind_(kind), path_(std::move(path)), detail_(std::move(detail)) {}

    Kind kind_;
    std::string path_;
    std::string detail_;
};

// The key kept in directory/"key". A file of exactly 32 bytes is the key; a
// file of any other length fails with "wrong length: expected 32, got N" and
// is left untouched. A missing file is created (the directory with its
// ancestors first) holding 32 bytes from the system's random source, mode 0600.
//
// Creation is atomic: the key is written to a private temporary sibling,
// flushed to stable storage and then linked into place, which fails when the
// file already exists. A process that loses a creation race therefore reads
// and returns the winner's key, so concurrent starters agree on one key, and a
// crash never leaves a short key file behind.
std::expected<Key, CryptoError> load_or_create_key(const std::filesystem::path& directory);

// Creates the key file at `path` with mode 0600 holding exactly the key, by
// the atomic temporary-file-and-link step described above. Never replaces an
// existing file: that case fails with an AlreadyExists I/O error. On any
// failure nothing is left at `path` and the temporary file is removed.
std::expected<void, IoError> write_private(const std::filesystem::path& path, const Key& key);

// "Base64(nonce):Base64(tag):Base64(ciphertext)" of the UTF-8 text under a
// fresh random 12-byte nonce. Fails with Cipher.
std::expected<std::string, CryptoError> encrypt_with_key(const Key& key, std::string_view text);

// The text encrypted by encrypt_with_key. Fails with Format (fewer than three
// fields, a nonce other than 12 or a tag other than 16 bytes), Base64 (a field
// that is not strict Base64) or Cipher (authentication failed: wrong key or
// altered text; or a plaintext that is not UTF-8). Never yields partial text.
std::expected<std::string, CryptoError> decrypt_with_key(const Key& key,
                                                         std::string_view encrypted);

// Standard Base64 (RFC 4648 alphabet, '=' padding, no line breaks).
std::string base64_encode(std::string_view bytes);

// Strict standard Base64: the length is a multiple of 4, every character is
// from the alphabet, padding appears only at the end (at most two '='), and
// the unused bits of the last character are zero, so every byte string has
// exactly one accepted encoding. The error is the decoder's text.
std::expected<std::string, std::string> base64_decode(std::string_view text);

// URL-safe Base64 without padding (RFC 4648 section 5: '-' and '_' in place
// of '+' and '/', no '='), as JSON Web Tokens and random identifiers use it.
std::string base64url_encode(std::string_view bytes);

// Strict URL-safe Base64 without padding: only the URL-safe alphabet, no
// '=', a length that is not 1 more than a multiple of 4, and zero unused bits
// in the last character, so every byte string has exactly one accepted text.
std::expected<std::string, std::string> base64url_decode(std::string_view text);

}  // namespace tw::common::crypto
