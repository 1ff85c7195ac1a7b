/*
 * Keeps a random key in an owner-only file and uses it to encrypt and decrypt texts with
 * AES-256-GCM, with Base64 coders for the text form. A key is read from its file or, on first use,
 * generated and put in place so that the first process to create it wins and the others adopt its
 * key. Encryption yields three Base64 parts joined by colons, and decryption splits, checks and
 * reverses them. Failures come back as values, and buffers that held key bytes or rejected
 * plaintext are wiped on the way out. The functions share just a counter for temporary file names;
 * between processes, the key file is the shared state.
 */
#include "server-common/crypto.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>

#include "server-common/fd.hpp"
#include "server-common/unicode.hpp"

namespace tw::common::crypto {

namespace {

// A character's position is its 6-bit value. alphabet_index is the inverse and has to change
// together with this table.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Distinguishes the temporary files of one process.
std::atomic<std::uint64_t> temp_counter{0};

// The text of the oldest queued OpenSSL error (the queue is cleared), or the
// fallback when OpenSSL queued none.
std::string openssl_error_text(std::string_view fallback) {
    // Taking one error leaves later ones queued for this thread; clearing them keeps a leftover
    // from being reported for some later, unrelated failure.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

std::expected<void, std::string> random_bytes(unsigned char* out, std::size_t count) {
    // RAND_bytes takes an int count, so a larger size would be changed by the cast.
    if (count > static_cast<std::size_t>(INT_MAX))
        return std::unexpected(std::string("request too large"));
    // Success is exactly 1; failure can be 0 or -1, so a plain truth test would let -1 pass.
    if (RAND_bytes(out, static_cast<int>(count)) != 1) {
        return std::unexpected(openssl_error_text("random source unavailable"));
    }
    return {};
}

// Lets the unique_ptr free the context, and with it the key schedule inside, on each early return
// of the cipher functions.
struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// The whole content of a file, nullopt when it does not exist.
std::expected<std::optional<std::string>, IoError> read_if_exists(
    const std::filesystem::path& path) {
    int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) {
        int code = errno;
        // Also the result when the folder itself is missing, which is how a first start reaches
        // key creation. Other errors, such as denied access, must not look like a missing key.
        if (code == ENOENT) return std::optional<std::string>{};
        return std::unexpected(IoError::from_errno(code));
    }
    UniqueFd fd(raw);
    std::string content;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so it is simply tried again.
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_errno(errno));
        }
        // Zero marks the end of the file. A short read does not, which is why the loop goes on
        // until it sees 0.
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return std::optional<std::string>(std::move(content));
}

// The key held by an existing key file's content, or the wrong-length error.
std::expected<Key, CryptoError> key_from_content(const std::string& path_text,
                                                 std::string& content) {
    // The length must match exactly: an empty file reports "got 0", and a line feed added by an
    // editor is enough to have the key refused. `content` is wiped on both paths, so the caller
    // must not use it afterwards.
    if (content.size() != key_length) {
        auto size = content.size();
        OPENSSL_cleanse(content.data(), content.size());
        return std::unexpected(CryptoError::key_file(
            path_text, fmt::format("wrong length: expected {}, got {}", key_length, size)));
    }
    Key key;
    // Stays within the fixed-size key only because the length was checked above.
    std::copy(content.begin(), content.end(), key.begin());
    // OPENSSL_cleanse is used because a plain memset on a buffer that is not read again may be
    // optimized away.
    OPENSSL_cleanse(content.data(), content.size());
    return key;
}

// Adapts the shared helper, which returns 0 or an errno value, to this file's error type. The
// common:: prefix selects that helper instead of this function.
std::expected<void, IoError> write_all(int fd, const unsigned char* data, std::size_t size) {
    const int error =
        common::write_all(fd, std::string_view(reinterpret_cast<const char*>(data), size));
    if (error != 0) return std::unexpected(IoError::from_errno(error));
    return {};
}

// Flushes a folder's entries so that a link made in it survives a crash.
// Best effort: some file systems refuse fsync on folders.
void sync_directory(const std::filesystem::path& directory) {
    int raw = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (raw < 0) return;
    UniqueFd fd(raw);
    (void)::fsync(fd.get());
}

// Byte offset of the first invalid UTF-8 sequence, nullopt for valid text.
std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // next_code_point moves `pos` past what it read, so the start is kept for the report. For
        // "ab\xFFc" the third step starts at 2 and returns 2.
        std::size_t start = pos;
        char32_t c = unicode::next_code_point(text, pos);
        // next_code_point reports an invalid sequence as U+FFFD; a genuine
        // U+FFFD is the three bytes EF BF BD.
        if (c == U'\uFFFD' && text.substr(start, 3) != "\xEF\xBF\xBD") return start;
    }
    return std::nullopt;
}

int alphabet_index(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    // '=' ends up here too; the decoder tells it apart to give a padding error.
    return -1;
}

}  // namespace

std::string CryptoError::message() const {
    switch (kind_) {
        case Kind::Format:
            return "invalid encrypted format (expected iv:tag:ciphertext)";
        case Kind::Base64:
            return "base64 decode: " + detail_;
        case Kind::Cipher:
            return "aes-gcm: " + detail_;
        case Kind::KeyFile:
            return fmt::format("key file {}: {}", path_, detail_);
    }
    // Not reached for the four kinds; it gives the function a value on every path.
    return {};
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form one 24-bit number, cut into four 6-bit indexes. "Man" is 0x4D616E,
        // giving 19, 22, 5, 46 and so "TWFu". The casts to uint8_t matter where char is signed: a
        // byte above 0x7F would otherwise spread ones over the higher bits.
        std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                          (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                          std::uint8_t(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // One byte fills the first index and two bits of the second: "M" gives 19 and 16, "TQ==".
        // The filler bits are zero, as the decoder demands.
        std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        // Two bytes fill two indexes and four bits of the third: "Ma" gives 19, 22 and 4, "TWE=".
        std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                          (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    // Padding is mandatory here; base64url_decode adds it before calling. Empty text passes and
    // decodes to no bytes.
    if (text.size() % 4 != 0) return std::unexpected(fmt::format("invalid length {}", text.size()));
    std::size_t padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    // A group holds at least two data characters, so "A===" is refused, at offset 1.
    if (padding > 2)
        return std::unexpected(fmt::format("invalid padding at offset {}", text.size() - padding));
    const std::size_t data_chars = text.size() - padding;

    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int bit_count = 0;
    // Collects 6 bits per character and emits a byte once 8 are there. For "TWE=", 19 and 22 make
    // 12 bits and emit 77 ('M'), leaving 4; adding 4 makes 10 bits and emits 97 ('a'), leaving 2
    // zero bits. Bits already emitted stay in `bits` and are shifted out or masked off.
    for (std::size_t i = 0; i < data_chars; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        int v = alphabet_index(c);
        if (v < 0) {
            // Trailing '=' was excluded above, so this one stands inside the data, as in "A=BC".
            if (c == '=') return std::unexpected(fmt::format("invalid padding at offset {}", i));
            return std::unexpected(fmt::format("invalid character 0x{:02x} at offset {}", c, i));
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            out += static_cast<char>((bits >> bit_count) & 0xFF);
        }
    }
    // With one '=' the last group carries 2 unused bits, with two '=' 4; they
    // must be zero, or two different texts would decode to the same bytes.
    if (bit_count > 0 && (bits & ((1u << bit_count) - 1)) != 0) {
        // "TWF=" fails here: its last index is 5, binary 000101, whose two spare bits are 01. The
        // offset names the last data character, 2 in this case.
        return std::unexpected(fmt::format("non-zero trailing bits at offset {}", data_chars - 1));
    }
    return out;
}

std::string base64url_encode(std::string_view bytes) {
    std::string out = base64_encode(bytes);
    while (!out.empty() && out.back() == '=') out.pop_back();
    // The swap keeps the length and the positions. Neither replacement character is matched by the
    // other test, so the order of the two does not matter.
    for (char& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}

std::expected<std::string, std::string> base64url_decode(std::string_view text) {
    std::string standard(text);
    for (std::size_t i = 0; i < standard.size(); ++i) {
        char& c = standard[i];
        // Tested before the swap, since afterwards a '+' from the input could not be told from a
        // translated '-'. '=' is refused because this form carries no padding.
        if (c == '+' || c == '/' || c == '=') {
            return std::unexpected(fmt::format("invalid character 0x{:02x} at offset {}",
                                               static_cast<unsigned char>(c), i));
        }
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    // A single left-over character has 6 bits, too few for a byte, so no padding could complete
    // it.
    if (standard.size() % 4 == 1)
        return std::unexpected(fmt::format("invalid length {}", text.size()));
    // Lengths with remainder 2 or 3 get two or one '='; the outer % 4 turns 4 into 0 for a text
    // that is already whole.
    standard.append((4 - standard.size() % 4) % 4, '=');
    return base64_decode(standard);
}

namespace {

// Errors of link() on file systems without hard links (vfat, exFAT, some
// network mounts).
bool links_unsupported(int code) {
    // EEXIST is deliberately absent: it means a key is already in place, and write_private has to
    // report that instead of falling back.
    return code == EPERM || code == EOPNOTSUPP || code == ENOSYS || code == EMLINK || code == EXDEV;
}

// The key written straight to its final name, created exclusively so an
// existing key (another process's) is never replaced. Used only where hard
// links are unsupported: a crash while writing can leave a short key file,
// which the next start refuses as malformed rather than using.
std::expected<void, IoError> create_exclusive(const std::filesystem::path& path, const Key& key) {
    // With O_EXCL an existing file gives EEXIST, which load_or_create_key takes as the sign that
    // another process was first.
    const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (raw < 0) return std::unexpected(IoError::from_errno(errno));
    // Defined after the open succeeded, because from here on the file is this call's own. Removing
    // it after a failed open could delete another process's key.
    auto fail = [&](IoError error) -> std::expected<void, IoError> {
        (void)::unlink(path.c_str());
        return std::unexpected(std::move(error));
    };
    UniqueFd fd(raw);
    if (::fchmod(fd.get(), 0600) != 0) return fail(IoError::from_errno(errno));
    if (auto written = write_all(fd.get(), key.data(), key.size()); !written)
        return fail(written.error());
    if (::fsync(fd.get()) != 0) return fail(IoError::from_errno(errno));
    // Closed by hand because a late write error may surface at close, and the destructor could not
    // return it.
    if (int code = fd.close_now(); code != 0) return fail(IoError::from_errno(code));
    sync_directory(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
    return {};
}

}  // namespace

// Puts the full key into a temporary file, flushes it, then links it to the final name, so other
// processes see either no key or a whole one. The temporary file is a sibling because hard links
// cannot cross file systems. An existing target gives AlreadyExists and is left untouched.
std::expected<void, IoError> write_private(const std::filesystem::path& path, const Key& key) {
    const std::filesystem::path directory =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const std::string file_name = path.filename().string();

    // A private, exclusively created temporary sibling; a leftover of a crashed
    // process with the same id and counter is skipped, never reused.
    std::filesystem::path temp;
    int raw = -1;
    for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
        // For "key", process 4242 and counter 0 this is ".key.tw-key-4242-0". A taken name moves
        // on to the next counter value, up to 16 tries; any other error ends the attempt at once.
        temp = directory /
               fmt::format(".{}.tw-key-{}-{}", file_name, ::getpid(), temp_counter.fetch_add(1));
        raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (raw < 0 && errno != EEXIST) return std::unexpected(IoError::from_errno(errno));
    }
    if (raw < 0) return std::unexpected(IoError::from_errno(EEXIST));

    // Takes the code by value so that errno is read before unlink can overwrite it.
    auto fail = [&](int code) -> std::expected<void, IoError> {
        (void)::unlink(temp.c_str());
        return std::unexpected(IoError::from_errno(code));
    };

    {
        UniqueFd fd(raw);
        // The creation mode is filtered by the umask; the explicit mode makes
        // the file owner-only whatever the umask.
        if (::fchmod(fd.get(), 0600) != 0) return fail(errno);
        if (auto written = write_all(fd.get(), key.data(), key.size()); !written) {
            (void)::unlink(temp.c_str());
            return std::unexpected(written.error());
        }
        // Flushed before it becomes visible under its name: a crash never
        // leaves a short key file in place.
        if (::fsync(fd.get()) != 0) return fail(errno);
        // The file must be complete and closed without error before it gets its final name below.
        if (int code = fd.close_now(); code != 0) return fail(code);
    }

    // link() refuses an existing target, so a key already in place (another
    // process's) is never replaced.
    if (::link(temp.c_str(), path.c_str()) != 0) {
        // Saved before unlink, which may set errno itself.
        const int code = errno;
        (void)::unlink(temp.c_str());
        if (!links_unsupported(code)) return std::unexpected(IoError::from_errno(code));
        // The temporary file is already gone, and the key is written afresh under the final name.
        return create_exclusive(path, key);
    }
    (void)::unlink(temp.c_str());
    // Both names pointed to the same file, so removing the temporary one left the key in place.
    // The flush comes last to cover both folder changes.
    sync_directory(directory);
    return {};
}

// Gives the same key to every caller that uses the same folder: an existing file is read, else a
// key is made and written, and a lost race ends in reading the winner's file. An existing key of
// the wrong length is an error and is not replaced, since a new key could not decrypt what the old
// one encrypted.
std::expected<Key, CryptoError> load_or_create_key(const std::filesystem::path& directory) {
    const std::filesystem::path path = directory / "key";
    const std::string path_text = path.string();

    auto existing = read_if_exists(path);
    if (!existing)
        return std::unexpected(
            CryptoError::key_file(path_text, "reading: " + existing.error().text));
    // Two layers: the outer one reported a read error, the inner one tells whether the file
    // exists. The content is passed as a mutable reference because it gets wiped.
    if (existing->has_value()) return key_from_content(path_text, **existing);

    std::error_code ec;
    // An existing folder sets no error here, so no separate test is needed.
    std::filesystem::create_directories(directory, ec);
    if (ec) {
        return std::unexpected(
            CryptoError::key_file(path_text, "creating config dir: " + os_error_text(ec.value())));
    }

    Key key;
    if (auto filled = random_bytes(key.data(), key.size()); !filled) {
        return std::unexpected(CryptoError::key_file(path_text, "random key: " + filled.error()));
    }

    auto written = write_private(path, key);
    if (written) return key;
    // From here on this key is not used, whether the write failed or another process won.
    OPENSSL_cleanse(key.data(), key.size());
    if (written.error().kind != IoErrorKind::AlreadyExists) {
        return std::unexpected(
            CryptoError::key_file(path_text, "writing: " + written.error().text));
    }

    // Another process created the key file first; its key is the one in use.
    auto winner = read_if_exists(path);
    if (!winner)
        return std::unexpected(CryptoError::key_file(path_text, "reading: " + winner.error().text));
    // The winner's file was removed between the refused write and this read. That is reported as
    // not found; creation is not tried again.
    if (!winner->has_value()) {
        return std::unexpected(
            CryptoError::key_file(path_text, "reading: " + IoError::from_errno(ENOENT).text));
    }
    return key_from_content(path_text, **winner);
}

std::expected<std::string, CryptoError> encrypt_with_key(const Key& key, std::string_view text) {
    // The OpenSSL calls below take lengths as int.
    if (text.size() > static_cast<std::size_t>(INT_MAX))
        return std::unexpected(CryptoError::cipher("text too long"));

    // A fresh random nonce for each call: repeating one under the same key would break GCM's
    // secrecy and authentication. It also makes the same text encrypt differently each time.
    std::array<unsigned char, nonce_length> nonce;
    if (auto filled = random_bytes(nonce.data(), nonce.size()); !filled) {
        return std::unexpected(CryptoError::cipher(filled.error()));
    }

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return std::unexpected(
            CryptoError::cipher(openssl_error_text("cannot allocate cipher context")));
    // The order counts: cipher first, then the nonce length, then key and nonce, because the last
    // call reads as many nonce bytes as were set before.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_length),
                            nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
        return std::unexpected(CryptoError::cipher(openssl_error_text("cipher setup failed")));
    }

    // GCM adds no padding, so the ciphertext is exactly as long as the text.
    std::string ciphertext(text.size(), '\0');
    int produced = 0;
    // An empty text skips this step, yet still gets a tag below; its result ends in the second
    // colon.
    if (!text.empty() &&
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(ciphertext.data()), &produced,
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size())) != 1) {
        return std::unexpected(CryptoError::cipher(openssl_error_text("encryption failed")));
    }
    unsigned char final_block[16];
    int final_len = 0;
    // For GCM this writes no bytes but completes the tag, so the tag can be fetched only
    // afterwards.
    if (EVP_EncryptFinal_ex(ctx.get(), final_block, &final_len) != 1 ||
        static_cast<std::size_t>(produced + final_len) != text.size()) {
        return std::unexpected(CryptoError::cipher(openssl_error_text("encryption failed")));
    }
    std::array<unsigned char, tag_length> tag;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_length),
                            tag.data()) != 1) {
        return std::unexpected(
            CryptoError::cipher(openssl_error_text("cannot read the authentication tag")));
    }

    auto as_view = [](const auto& bytes) {
        return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    };
    // Base64 contains no colon, so the parts can be split again without doubt.
    return fmt::format("{}:{}:{}", base64_encode(as_view(nonce)), base64_encode(as_view(tag)),
                       base64_encode(ciphertext));
}

std::expected<std::string, CryptoError> decrypt_with_key(const Key& key,
                                                         std::string_view encrypted) {
    // Splits at the first two colons. A third one would fall into the ciphertext part and fail
    // there as an invalid Base64 character.
    const std::size_t first = encrypted.find(':');
    if (first == std::string_view::npos) return std::unexpected(CryptoError::format());
    const std::size_t second = encrypted.find(':', first + 1);
    if (second == std::string_view::npos) return std::unexpected(CryptoError::format());

    auto nonce = base64_decode(encrypted.substr(0, first));
    if (!nonce) return std::unexpected(CryptoError::base64(nonce.error()));
    auto tag = base64_decode(encrypted.substr(first + 1, second - first - 1));
    if (!tag) return std::unexpected(CryptoError::base64(tag.error()));
    auto ciphertext = base64_decode(encrypted.substr(second + 1));
    if (!ciphertext) return std::unexpected(CryptoError::base64(ciphertext.error()));

    // OpenSSL reads fixed numbers of bytes from both buffers, so a shorter one would be read past
    // its end. This also refuses a shortened tag, which would be easier to forge.
    if (nonce->size() != nonce_length || tag->size() != tag_length)
        return std::unexpected(CryptoError::format());
    if (ciphertext->size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(CryptoError::cipher("ciphertext too long"));
    }

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return std::unexpected(
            CryptoError::cipher(openssl_error_text("cannot allocate cipher context")));
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_length),
                            nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(),
                           reinterpret_cast<const unsigned char*>(nonce->data())) != 1) {
        return std::unexpected(CryptoError::cipher(openssl_error_text("cipher setup failed")));
    }

    std::string plaintext(ciphertext->size(), '\0');
    // Failures from here on go through this, so that bytes already decrypted but not accepted are
    // wiped.
    auto discard = [&plaintext](std::string text) {
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        return std::unexpected(CryptoError::cipher(std::move(text)));
    };
    int produced = 0;
    if (!ciphertext->empty() &&
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plaintext.data()), &produced,
                          reinterpret_cast<const unsigned char*>(ciphertext->data()),
                          static_cast<int>(ciphertext->size())) != 1) {
        return discard(openssl_error_text("decryption failed"));
    }
    // The expected tag has to be set before the final call, which compares it with the computed
    // one.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_length),
                            tag->data()) != 1) {
        return discard(openssl_error_text("cannot set the authentication tag"));
    }
    unsigned char final_block[16];
    int final_len = 0;
    // The tag is checked here; until it passes, nothing decrypted leaves.
    if (EVP_DecryptFinal_ex(ctx.get(), final_block, &final_len) != 1) {
        // A wrong key, a changed nonce, tag or ciphertext all end here and cannot be told apart.
        return discard(openssl_error_text("authentication failed"));
    }
    if (static_cast<std::size_t>(produced + final_len) != plaintext.size()) {
        return discard("decryption failed");
    }
    // Encryption takes any bytes, but only valid UTF-8 is given back, so binary data needs a text
    // encoding before it is encrypted. Checking after the tag means the offset describes authentic
    // content.
    if (auto bad = first_invalid_utf8(plaintext)) {
        return discard(fmt::format("not valid utf-8: invalid utf-8 sequence at byte {}", *bad));
    }
    return plaintext;
}

}  // namespace tw::common::crypto
