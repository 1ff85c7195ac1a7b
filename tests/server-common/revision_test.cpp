/*
 * Checks the hashing and entity-tag helpers purely by value: digests against known SHA-256
 * results, tags against their exact quoted text, and the tag parser against a table of inputs. The
 * tests share nothing but the constant kHash, so they run in any order. The parser's table goes
 * through a parameterised fixture, which makes each row a test of its own.
 */
#include "server-common/revision.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tw::common {
namespace {

const std::string kHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";  // of ""

TEST(Sha256Hex, MatchesKnownDigests) {
    EXPECT_EQ(sha256_hex(""), kHash);
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Digest that starts with a zero byte: "x" * 55 hashes to ... we only check form here.
    for (int i = 0; i < 300; ++i) {
        std::string h = sha256_hex(std::string(static_cast<size_t>(i), 'x'));
        ASSERT_EQ(h.size(), 64u);
        ASSERT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

TEST(Sha256Hex, IncrementalHashEqualsOneShot) {
    Sha256Hasher hasher;
    hasher.update("ab");
    // An empty piece must leave the running digest as it was.
    hasher.update("");
    hasher.update("c");
    EXPECT_EQ(hasher.finish_hex(), sha256_hex("abc"));
}

TEST(EtagForHash, IsStrongQuotedTag) {
    std::string tag = etag_for_hash(kHash);
    // Two quotes, the seven characters of sha256: and 64 hex digits make 73.
    EXPECT_EQ(tag.size(), 73u);
    EXPECT_EQ(tag, "\"sha256:" + kHash + "\"");
    EXPECT_EQ(etag_for_hash("ABC"), "\"sha256:ABC\"");
}

struct EtagCase {
    std::string input;
    std::optional<std::string> expected;
};

class HashFromEtag : public ::testing::TestWithParam<EtagCase> {};

TEST_P(HashFromEtag, Parses) { EXPECT_EQ(hash_from_etag(GetParam().input), GetParam().expected); }

// White space outside the quotes and doubled quotes are dropped, and the hash is lower-cased, but
// the prefix must already be in lower case. An empty hash is still a result, distinct from
// nullopt.
INSTANTIATE_TEST_SUITE_P(
    Cases, HashFromEtag,
    ::testing::Values(EtagCase{"\"sha256:" + kHash + "\"", kHash},
                      EtagCase{"  \"sha256:" + kHash + "\"\t", kHash},
                      EtagCase{"\xC2\xA0\"sha256:abc\"\xE2\x80\x83", "abc"},  // Unicode white space
                      EtagCase{"\"sha256:ABCDEF\"", "abcdef"},
                      EtagCase{"W/\"sha256:" + kHash + "\"", std::nullopt},
                      EtagCase{"sha256:abc", "abc"}, EtagCase{"\"\"sha256:abc\"\"", "abc"},
                      EtagCase{"\"SHA256:abc\"", std::nullopt},
                      EtagCase{"\"md5:abc\"", std::nullopt}, EtagCase{"\"sha256:\"", ""},
                      EtagCase{"*", std::nullopt}, EtagCase{"", std::nullopt}));

}  // namespace
}  // namespace tw::common
