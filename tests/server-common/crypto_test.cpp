/*
 * Tests Base64, authenticated encryption of short texts and the 32-byte key file that holds the
 * encryption key. The encryption tests cut the nonce:tag:ciphertext text at fixed offsets, which
 * works because the nonce and tag fields have constant lengths. The key file tests run on real
 * temporary folders and check content, permission bits and leftover files. To reach the path for
 * file systems without hard links, the test program defines its own link(), steered by one global
 * errno that a test must set back to 0. The last test races forked processes for the same key
 * file.
 */
#include "server-common/crypto.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

// link() as the key file creation sees it: the system's, or a failure with
// the errno a test injects (a file system without hard links).
namespace {
// Zero passes calls through to the system. The value is global to the process, so a test that sets
// it must clear it before any assertion that can return early.
int injected_link_errno = 0;
}  // namespace

// A definition in the test program takes precedence over the C library's, so code that calls
// link() ends up here without being changed.
extern "C" int link(const char* from, const char* to) {
    if (injected_link_errno != 0) {
        errno = injected_link_errno;
        return -1;
    }
    using Link = int (*)(const char*, const char*);
    // RTLD_NEXT looks past this definition to the next one in search order; a plain call to link()
    // here would recurse without end. The static keeps the result, so the lookup runs once.
    static const auto real = reinterpret_cast<Link>(::dlsym(RTLD_NEXT, "link"));
    return real(from, to);
}

namespace tw::common::crypto {
namespace {

namespace fs = std::filesystem;

// Copies by range rather than from a C string, since a random key may contain zero bytes.
std::string key_text(const Key& key) { return std::string(key.begin(), key.end()); }

Key fixed_key(unsigned char fill) {
    Key key;
    key.fill(fill);
    return key;
}

// ---------------------------------------------------------------- Base64

struct Base64Case {
    std::string bytes;
    std::string text;
};

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    // Lengths 0 to 6 cover each padding form. The two binary rows reach the last alphabet
    // characters: fb ff splits into 111110 111111 111100, that is 62, 63 and 60, written "+/8=".
    // The explicit length 4 keeps the zero byte that would otherwise end the string.
    const std::vector<Base64Case> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="},
        {"\xfb\xff", "+/8="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.text) << c.text;
        auto decoded = base64_decode(c.text);
        ASSERT_TRUE(decoded.has_value()) << c.text << ": " << decoded.error();
        EXPECT_EQ(*decoded, c.bytes) << c.text;
    }
}

TEST(Base64, RefusesEverythingButTheOneCanonicalForm) {
    // Unused bits are those that padding leaves over. "f" is 011001 10, padded with four zero bits
    // to "Zg=="; "Zh==" sets the lowest of these bits and would decode to the same byte. Accepting
    // it would give one value several spellings.
    const std::vector<std::string> refused = {
        "Zg=",       // length not a multiple of 4
        "Zg",        // padding missing
        "Zh==",      // non-zero unused bits after one byte
        "Zm9=",      // non-zero unused bits after two bytes
        "Z===",      // three padding characters
        "====",      // padding only
        "Zg=a",      // padding before data
        "Zg==Zg==",  // padding in the middle
        "Zm 9",      // space
        "Zm9v\n",    // line break
        "Zm-_",      // URL-safe alphabet
        "Zm9\x80",   // byte outside ASCII
    };
    for (const auto& text : refused) {
        EXPECT_FALSE(base64_decode(text).has_value()) << text;
    }
}

// ---------------------------------------------------------------- encrypted text

TEST(EncryptedText, RoundTripsTexts) {
    const Key key = fixed_key(7);
    // The text with colons shows that the separator may occur in the plaintext: the ciphertext
    // field is Base64, whose alphabet has no colon.
    const std::vector<std::string> texts = {
        "",
        "a",
        "local-token-0123456789abcdef",
        "colons: a:b:c",
        "Grüße, 世界 🙂",
        std::string(10000, 'x'),
    };
    for (const auto& text : texts) {
        auto encrypted = encrypt_with_key(key, text);
        ASSERT_TRUE(encrypted.has_value()) << encrypted.error().message();
        auto decrypted = decrypt_with_key(key, *encrypted);
        ASSERT_TRUE(decrypted.has_value()) << decrypted.error().message();
        EXPECT_EQ(*decrypted, text);
    }
}

TEST(EncryptedText, HasNonceTagAndCiphertextFields) {
    auto encrypted = encrypt_with_key(fixed_key(1), "");
    ASSERT_TRUE(encrypted.has_value());
    // 12-byte nonce, 16-byte tag, empty ciphertext.
    ASSERT_EQ(encrypted->size(), 16u + 1 + 24 + 1);
    EXPECT_EQ((*encrypted)[16], ':');
    // The tag field covers positions 17 to 40. Its 16 bytes need 24 characters ending in "==", so
    // position 39 starts the padding and 41 is the second separator.
    EXPECT_EQ(encrypted->substr(39, 3), "==:");
    EXPECT_EQ(encrypted->back(), ':');

    auto longer = encrypt_with_key(fixed_key(1), "abc");
    ASSERT_TRUE(longer.has_value());
    EXPECT_EQ(longer->substr(42).size(), 4u);  // Base64 of 3 ciphertext bytes
}

TEST(EncryptedText, UsesAFreshNonceEveryTime) {
    const Key key = fixed_key(3);
    auto a = encrypt_with_key(key, "same text");
    auto b = encrypt_with_key(key, "same text");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    // The whole texts could differ in tag or ciphertext alone, so the 16-character nonce field is
    // compared by itself. Repeating a nonce under one key breaks the guarantees of GCM.
    EXPECT_NE(a->substr(0, 16), b->substr(0, 16));
}

// Replaces the first character of the given field (0 nonce, 1 tag, 2
// ciphertext) by another alphabet character; the first character of a field
// never carries padding bits, so the result is still canonical Base64.
std::string alter_field(std::string text, int field) {
    std::size_t pos = 0;
    // Each round steps just past the next colon. For an encrypted text, field 1 starts at 17 and
    // field 2 at 42.
    for (int i = 0; i < field; ++i) pos = text.find(':', pos) + 1;
    // An 'A' becomes 'B' and anything else becomes 'A', so the character is sure to change.
    text[pos] = text[pos] == 'A' ? 'B' : 'A';
    return text;
}

struct DecryptFailureCase {
    std::string label;
    std::string input;
    Key key;
    CryptoError::Kind kind;
    // Only the start of the message is compared, leaving the detail after it free to change.
    std::string message_prefix;
};

TEST(EncryptedText, RefusesAlteredMalformedAndForeignTexts) {
    const Key key = fixed_key(9);
    const std::string good = *encrypt_with_key(key, "secret token");
    // Encrypting takes any bytes; it is decrypting that insists on UTF-8. This text therefore
    // passes authentication and fails only afterwards.
    const std::string not_utf8 = *encrypt_with_key(key, std::string("\xff\xfe", 2));
    const std::string format = "invalid encrypted format (expected iv:tag:ciphertext)";
    // Offsets follow from the field lengths: nonce 0 to 15, colon at 16, tag 17 to 40, colon at
    // 41, ciphertext from 42.
    const std::string nonce16 = good.substr(0, 16);
    const std::string tag24 = good.substr(17, 24);
    const std::string body = good.substr(42);

    // The kind tells which stage refused. Missing separators and wrong decoded lengths are Format:
    // "AAAAAAAAAAA=" is valid Base64 but holds 8 bytes, and twenty 'A's hold 15. Undecodable
    // fields are Base64, including a third colon, which stays inside the ciphertext field.
    // Well-formed input that fails authentication is Cipher. In "A:!:!" all three fields are bad,
    // and the message about length 1 shows that the nonce is decoded first.
    const std::vector<DecryptFailureCase> cases = {
        {"wrong key", good, fixed_key(10), CryptoError::Kind::Cipher, "aes-gcm: "},
        {"altered tag", alter_field(good, 1), key, CryptoError::Kind::Cipher, "aes-gcm: "},
        {"altered ciphertext", alter_field(good, 2), key, CryptoError::Kind::Cipher, "aes-gcm: "},
        {"altered nonce", alter_field(good, 0), key, CryptoError::Kind::Cipher, "aes-gcm: "},
        {"ciphertext dropped", nonce16 + ":" + tag24 + ":", key, CryptoError::Kind::Cipher,
         "aes-gcm: "},
        {"plaintext not utf-8", not_utf8, key, CryptoError::Kind::Cipher,
         "aes-gcm: not valid utf-8: "},
        {"one colon", nonce16 + ":" + tag24, key, CryptoError::Kind::Format, format},
        {"no colon", nonce16, key, CryptoError::Kind::Format, format},
        {"empty", "", key, CryptoError::Kind::Format, format},
        {"8-byte nonce", "AAAAAAAAAAA=:" + tag24 + ":" + body, key, CryptoError::Kind::Format,
         format},
        {"15-byte tag", nonce16 + ":AAAAAAAAAAAAAAAAAAAA:" + body, key, CryptoError::Kind::Format,
         format},
        {"character outside alphabet", nonce16 + ":" + tag24 + ":" + "!" + body.substr(1), key,
         CryptoError::Kind::Base64, "base64 decode: "},
        {"further colon in ciphertext", good + ":AAAA", key, CryptoError::Kind::Base64,
         "base64 decode: "},
        {"tag without padding", nonce16 + ":" + tag24.substr(0, 22) + ":" + body, key,
         CryptoError::Kind::Base64, "base64 decode: "},
        {"tag with non-zero trailing bits", nonce16 + ":AAAAAAAAAAAAAAAAAAAAAB==:" + body, key,
         CryptoError::Kind::Base64, "base64 decode: "},
        {"nonce refused before tag", "A:!:!", key, CryptoError::Kind::Base64,
         "base64 decode: invalid length 1"},
    };
    for (const auto& c : cases) {
        auto result = decrypt_with_key(c.key, c.input);
        // Fatal, because error() below may be read only when there is no value.
        ASSERT_FALSE(result.has_value()) << c.label;
        EXPECT_EQ(result.error().kind(), c.kind) << c.label << ": " << result.error().message();
        EXPECT_TRUE(result.error().message().starts_with(c.message_prefix))
            << c.label << ": " << result.error().message();
    }
}

// ---------------------------------------------------------------- key file

TEST(KeyFile, IsCreatedPrivateWithAncestorsAndThenReused) {
    tw::test::TempDir dir;
    // Neither "a" nor "b" exists yet, so the call has to create both levels.
    const fs::path config = dir.path() / "a" / "b";
    auto first = load_or_create_key(config);
    ASSERT_TRUE(first.has_value()) << first.error().message();

    const fs::path key_path = config / "key";
    struct stat st {};
    ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(dir.read("a/b/key"), key_text(*first));
    // Only the key file remains: no temporary sibling.
    EXPECT_EQ(std::distance(fs::directory_iterator(config), fs::directory_iterator()), 1);

    auto second = load_or_create_key(config);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, *first);
}

TEST(KeyFile, IsPrivateWhateverTheUmask) {
    tw::test::TempDir dir;
    // With an empty mask the system removes no permission bits, so 0600 must come from the code
    // that creates the file. The old mask is restored before the first assertion, since a failing
    // ASSERT would return and leave it changed for later tests.
    mode_t old = ::umask(0);
    auto key = load_or_create_key(dir.path());
    ::umask(old);
    ASSERT_TRUE(key.has_value());
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(KeyFile, OfWrongLengthIsRefusedAndLeftUnchanged) {
    // Covers both neighbours of 32 and the empty file, which must count as a damaged key and not
    // as a missing one. Overwriting it would make texts encrypted with the former key unreadable.
    for (std::size_t size : {0u, 1u, 31u, 33u, 64u}) {
        tw::test::TempDir dir;
        const std::string content(size, 'k');
        dir.write("key", content);
        auto key = load_or_create_key(dir.path());
        ASSERT_FALSE(key.has_value()) << size;
        EXPECT_EQ(key.error().kind(), CryptoError::Kind::KeyFile);
        EXPECT_EQ(key.error().message(), "key file " + (dir.path() / "key").string() +
                                             ": wrong length: expected 32, got " +
                                             std::to_string(size));
        EXPECT_EQ(dir.read("key"), content);
    }
}

TEST(KeyFile, ExistingKeyOfRightLengthIsReturnedAsIs) {
    tw::test::TempDir dir;
    // 32 characters that also look like hex digits: the file is taken as raw bytes, not decoded.
    const std::string content = "0123456789abcdef0123456789ABCDEF";
    dir.write("key", content);
    auto key = load_or_create_key(dir.path());
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key_text(*key), content);
}

TEST(KeyFile, ReportsUnusablePaths) {
    struct Case {
        std::string label;
        std::function<void(const tw::test::TempDir&)> setup;
        std::string directory;  // relative directory passed in
        std::string message_part;
    };
    // The message part shows how far each call gets. A folder named "key" and a path through a
    // regular file fail on reading, and neither counts as a missing key. Below a dangling link the
    // key does look missing, so creation starts and fails at the directory.
    const std::vector<Case> cases = {
        {"key is a folder", [](const auto& d) { fs::create_directories(d.path() / "cfg" / "key"); },
         "cfg", ": reading: "},
        {"directory below a regular file", [](const auto& d) { d.write("plain", "x"); },
         "plain/cfg", ": reading: "},
        {"directory is a dangling link",
         [](const auto& d) { fs::create_directory_symlink(d.path() / "gone", d.path() / "cfg"); },
         "cfg", ": creating config dir: "},
    };
    for (const auto& c : cases) {
        tw::test::TempDir dir;
        c.setup(dir);
        auto key = load_or_create_key(dir.path() / c.directory);
        ASSERT_FALSE(key.has_value()) << c.label;
        EXPECT_EQ(key.error().kind(), CryptoError::Kind::KeyFile) << c.label;
        EXPECT_TRUE(key.error().message().starts_with("key file " +
                                                      (dir.path() / c.directory / "key").string()))
            << key.error().message();
        EXPECT_NE(key.error().message().find(c.message_part), std::string::npos)
            << c.label << ": " << key.error().message();
    }
}

// Where hard links are unsupported the key file is created exclusively
// instead; any other link failure is still an error.
TEST(KeyFile, FallsBackToAnExclusiveCreateWithoutHardLinks) {
    struct Case {
        const char* label;
        int link_errno;
        bool created;
    };
    // The first three mean that hard links are not available, so the fallback applies. EACCES and
    // EIO say nothing about link support and must surface as errors.
    const Case cases[] = {
        {"EPERM (vfat)", EPERM, true},   {"EOPNOTSUPP", EOPNOTSUPP, true},
        {"ENOSYS", ENOSYS, true},        {"EACCES is an error", EACCES, false},
        {"EIO is an error", EIO, false},
    };
    for (const auto& c : cases) {
        tw::test::TempDir dir;
        injected_link_errno = c.link_errno;
        auto key = load_or_create_key(dir.path());
        // Runs with the failure still injected. After a successful first call it must find and
        // read the key instead of creating another.
        auto again = load_or_create_key(dir.path());
        // Cleared before the assertions, as a failing one returns from the test and would leave
        // link() broken for those that follow.
        injected_link_errno = 0;
        ASSERT_EQ(key.has_value(), c.created) << c.label;
        if (c.created) {
            struct stat st {};
            ASSERT_EQ(::stat((dir.path() / "key").c_str(), &st), 0) << c.label;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << c.label;
            EXPECT_EQ(dir.read("key"), key_text(*key)) << c.label;
            ASSERT_TRUE(again.has_value()) << c.label;
            EXPECT_EQ(*again, *key) << c.label << ": an existing key is never replaced";
        } else {
            EXPECT_NE(key.error().message().find("writing"), std::string::npos)
                << key.error().message();
        }
        // No temporary sibling is left behind either way.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
                  c.created ? 1 : 0)
            << c.label;
    }
    // The fallback must be as strict as link(), which fails when the target exists: a plain create
    // or a rename here would destroy the key.
    tw::test::TempDir dir;
    dir.write("key", "existing");
    injected_link_errno = EPERM;
    auto written = write_private(dir.path() / "key", fixed_key(1));
    injected_link_errno = 0;
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind, IoErrorKind::AlreadyExists);
    EXPECT_EQ(dir.read("key"), "existing");
}

TEST(KeyFile, WritePrivateNeverReplacesAnExistingFile) {
    tw::test::TempDir dir;
    dir.write("key", "existing");
    auto written = write_private(dir.path() / "key", fixed_key(1));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind, IoErrorKind::AlreadyExists);
    EXPECT_EQ(dir.read("key"), "existing");
    // The count of 1 also shows that the refused write cleaned up its temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(KeyFile, UnwritableFolderIsReported) {
    tw::test::TempDir dir;
    fs::create_directories(dir.path() / "locked");
    // Read and search permission without write: looking for the key works and reports it missing,
    // so the failure comes from the attempt to write one.
    fs::permissions(dir.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    // Root bypasses permission bits, so the check has to run without privileges. ASSERT inside the
    // lambda leaves only the lambda; the outcome reaches the test through the returned state.
    auto run = tw::test::run_unprivileged(dir.path(), [&] {
        auto key = load_or_create_key(dir.path() / "locked");
        ASSERT_FALSE(key.has_value());
        EXPECT_NE(key.error().message().find(": writing: "), std::string::npos)
            << key.error().message();
    });
    // Done before the skip below, so that the folder is writable again on every way out.
    fs::permissions(dir.path() / "locked", fs::perms::owner_all);
    if (run == tw::test::Unprivileged::Unavailable)
        GTEST_SKIP() << "root without the capability to drop privileges";
    EXPECT_EQ(run, tw::test::Unprivileged::Passed);
    EXPECT_FALSE(dir.exists("locked/key"));
}

// Several processes start at once on a folder without a key file; all of them
// must end up with the one key that is on disk.
TEST(KeyFile, ConcurrentCreatorsAgreeOnOneKey) {
    constexpr int kChildren = 8;
    // A single round may happen to run the children one after another; repeating raises the chance
    // of a real overlap.
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        tw::test::TempDir dir;
        // Left uncreated on purpose, so the children also race to create the directory.
        const fs::path config = dir.path() / "config";

        // Serves as a starting gate: nothing is ever written to it, and read() returns only at end
        // of file, once every copy of the write end is closed. That is why each child closes its
        // own copy first.
        int start[2];
        ASSERT_EQ(::pipe(start), 0);
        std::vector<std::pair<pid_t, int>> children;
        for (int i = 0; i < kChildren; ++i) {
            int result[2];
            ASSERT_EQ(::pipe(result), 0);
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(start[1]);
                ::close(result[0]);
                char go;
                (void)::read(start[0], &go, 1);  // released when the parent closes the pipe
                auto key = load_or_create_key(config);
                // _exit skips the test framework's and the parent's cleanup inherited through
                // fork. Status 2 means no key was obtained, 3 that it could not be handed over
                // completely.
                if (!key) ::_exit(2);
                ssize_t n = ::write(result[1], key->data(), key->size());
                ::_exit(n == static_cast<ssize_t>(key->size()) ? 0 : 3);
            }
            ::close(result[1]);
            children.emplace_back(pid, result[0]);
        }
        ::close(start[0]);
        ::close(start[1]);  // every child starts now

        std::set<std::string> keys;
        for (auto [pid, fd] : children) {
            std::string got(32, '\0');
            std::size_t filled = 0;
            // A pipe read may return fewer bytes than asked for. The parent has closed its write
            // end, so a child that dies early gives end of file here instead of a hang.
            while (filled < got.size()) {
                ssize_t n = ::read(fd, got.data() + filled, got.size() - filled);
                if (n <= 0) break;
                filled += static_cast<std::size_t>(n);
            }
            ::close(fd);
            int status = 0;
            ::waitpid(pid, &status, 0);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "child failed, status " << status;
            ASSERT_EQ(filled, got.size());
            // Equal keys collapse in the set, so a size of 1 after the loop means that all
            // children agree.
            keys.insert(got);
        }
        ASSERT_EQ(keys.size(), 1u) << "round " << round;
        // Agreement among the children is not enough: a key that was returned but then replaced on
        // disk would be lost at the next start.
        EXPECT_EQ(dir.read("config/key"), *keys.begin());
        EXPECT_EQ(std::distance(fs::directory_iterator(config), fs::directory_iterator()), 1);
    }
}

}  // namespace
}  // namespace tw::common::crypto
