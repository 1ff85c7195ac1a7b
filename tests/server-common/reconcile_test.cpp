/*
 * Pins down the JSON form of reconcile requests and responses in both directions. Writing is
 * compared with exact text, so key order and spacing count, while reading is driven by two tables
 * whose rows give a body and either the expected value or none for a refusal. Round trips join the
 * two halves with texts and numbers that are easy to damage. The reading rules are alike for both
 * messages: keys may come in any order and unknown ones are ignored, but a repeated known key, a
 * missing required one or a wrong type refuses the whole body.
 */
#include "server-common/reconcile.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tw::common {
namespace {

// By position: algorithm, hash, size and last modification. The JSON text in kRev below spells out
// the same values, so the two must change together.
const ReconcileRevision kRevision{"sha256", "abc123", 42, 1700000000123};

TEST(ReconcileRequestTest, IsWrittenCompactWithSourceAsOptionalFifthKey) {
    // Without a source the key is left out altogether, not written as null.
    ReconcileRequest request{"h1", "base\n", "h2", "proposed\n", std::nullopt};
    EXPECT_EQ(
        reconcile_request_to_json_text(request),
        R"({"baseHash":"h1","baseText":"base\n","proposedHash":"h2","proposedText":"proposed\n"})");
    request.source = "sync";
    EXPECT_EQ(
        reconcile_request_to_json_text(request),
        R"({"baseHash":"h1","baseText":"base\n","proposedHash":"h2","proposedText":"proposed\n","source":"sync"})");
}

TEST(ReconcileRequestTest, RoundTripsEveryTextByteForByte) {
    // No source and an empty source are different values and must stay so: the first is omitted
    // from the text, the second written as "".
    for (const auto& source : {std::optional<std::string>{}, std::optional<std::string>{""},
                               std::optional<std::string>{"editor"}}) {
        // Mixes what JSON has to escape (quotes, backslash, CR LF, tab, a control character) with
        // characters of two, three and four UTF-8 bytes. The line ending must come back as CR LF,
        // not normalised.
        const ReconcileRequest request{"0f", "line \"one\"\r\n\ttab \\ slash\n", "1e",
                                       "caf\u00e9 \u2028 \U0001F600 \x01 end", source};
        const auto text = reconcile_request_to_json_text(request);
        // Fatal, because the text is dereferenced on the next line.
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(parse_reconcile_request(*text), request);
    }
}

TEST(ReconcileRequestTest, WritingInvalidUtf8FailsInsteadOfAlteringTheText) {
    // JSON strings cannot carry the lone byte ff. Putting a replacement character in its place
    // would send a different text without the caller noticing, so the writer reports an error.
    const ReconcileRequest request{"h", "ok", "h", "bad \xff byte", std::nullopt};
    EXPECT_FALSE(reconcile_request_to_json_text(request).has_value());
}

struct RequestCase {
    // Becomes part of the test name, where GoogleTest accepts only letters, digits and underscores
    // and requires each name to be unique within the table.
    const char* name;
    std::string body;
    std::optional<ReconcileRequest> expected;  // none: refused
};

class ReadRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(ReadRequestTest, ReadsOrRefuses) {
    const auto read = parse_reconcile_request(GetParam().body);
    if (GetParam().expected) {
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(*read, *GetParam().expected);
    } else {
        ASSERT_FALSE(read.has_value());
        // A refusal must come with some explanation; its wording is left open.
        EXPECT_FALSE(read.error().empty());
    }
}

// The shared result of the accepted rows that have no source or a null one.
const ReconcileRequest kRead{"a", "b", "c", "d", std::nullopt};

// Duplicates are judged by key: a second "baseText" refuses the body, and so does a second
// "source" even when it is null, while a repeated "x" or a repeat inside an ignored value does no
// harm. Ignored values must still parse, though. The last row nests 200 arrays under an unknown
// key and is refused for its depth alone, as the four required keys are present and correct.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadRequestTest,
    ::testing::Values(
        RequestCase{"KeysInAnyOrder",
                    R"({"proposedText":"d","baseText":"b","proposedHash":"c","baseHash":"a"})",
                    kRead},
        RequestCase{
            "NullSourceIsNone",
            R"({"baseHash":"a","baseText":"b","proposedHash":"c","proposedText":"d","source":null})",
            kRead},
        RequestCase{
            "SourceRead",
            R"({"baseHash":"a","baseText":"b","proposedHash":"c","proposedText":"d","source":"sync"})",
            ReconcileRequest{"a", "b", "c", "d", "sync"}},
        RequestCase{
            "UnknownKeysIgnored",
            R"({"baseHash":"a","extra":{"deep":[1,2.5]},"baseText":"b","proposedHash":"c","proposedText":"d"})",
            kRead},
        RequestCase{"WhiteSpaceAround",
                    " {\n \"baseHash\" : \"a\", \"baseText\":\"b\",\"proposedHash\":\"c\","
                    "\"proposedText\":\"d\"}\n ",
                    kRead},
        RequestCase{"MissingProposedText", R"({"baseHash":"a","baseText":"b","proposedHash":"c"})",
                    std::nullopt},
        RequestCase{
            "DuplicateKey",
            R"({"baseHash":"a","baseText":"b","proposedHash":"c","proposedText":"d","baseText":"x"})",
            std::nullopt},
        RequestCase{
            "DuplicateKeyInIgnoredValue",
            R"({"baseHash":"a","baseText":"b","proposedHash":"c","proposedText":"d","x":{"k":1,"k":2}})",
            kRead},
        RequestCase{
            "UnknownKeyRepeated",
            R"({"x":1,"baseHash":"a","baseText":"b","x":2,"proposedHash":"c","proposedText":"d","x":[]})",
            kRead},
        RequestCase{
            "DuplicateSourceAfterUnknownRepeat",
            R"({"x":1,"x":2,"baseHash":"a","baseText":"b","proposedHash":"c","proposedText":"d",)"
            R"("source":"s","source":null})",
            std::nullopt},
        RequestCase{"TextOfWrongType",
                    R"({"baseHash":"a","baseText":7,"proposedHash":"c","proposedText":"d"})",
                    std::nullopt},
        RequestCase{
            "SourceOfWrongType",
            R"({"baseHash":"a","baseText":"b","proposedHash":"c","proposedText":"d","source":1})",
            std::nullopt},
        RequestCase{"NullText",
                    R"({"baseHash":"a","baseText":null,"proposedHash":"c","proposedText":"d"})",
                    std::nullopt},
        RequestCase{"NotAnObject", R"(["a","b","c","d"])", std::nullopt},
        RequestCase{"NotJson", "baseHash=a", std::nullopt}, RequestCase{"Empty", "", std::nullopt},
        RequestCase{"TrailingContent",
                    R"({"baseHash":"a","baseText":"b","proposedHash":"c","proposedText":"d"} {})",
                    std::nullopt},
        RequestCase{"InvalidUtf8InString",
                    "{\"baseHash\":\"a\",\"baseText\":\"\xff\",\"proposedHash\":\"c\","
                    "\"proposedText\":\"d\"}",
                    std::nullopt},
        RequestCase{"DeeplyNestedIgnoredValue",
                    "{\"baseHash\":\"a\",\"baseText\":\"b\",\"proposedHash\":\"c\","
                    "\"proposedText\":\"d\",\"x\":" +
                        std::string(200, '[') + std::string(200, ']') + "}",
                    std::nullopt}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

TEST(ReconcileResponseTest, EachVariantIsWrittenWithStatusFirstAndRetryWithoutText) {
    // Shared by all four expectations, which therefore differ only in the status and the text.
    const std::string revision =
        R"("revision":{"algorithm":"sha256","hash":"abc123","size":42,"lastModified":1700000000123})";
    EXPECT_EQ(reconcile_response_to_json_text(ReconcileResponse::applied(kRevision, "p\n")),
              R"({"status":"applied",)" + revision + R"(,"text":"p\n"})");
    EXPECT_EQ(reconcile_response_to_json_text(ReconcileResponse::merged(kRevision, "m")),
              R"({"status":"merged",)" + revision + R"(,"text":"m"})");
    // An empty text is still written as "text":"", so a reader can tell it from an absent one.
    EXPECT_EQ(reconcile_response_to_json_text(ReconcileResponse::conflicted(kRevision, "")),
              R"({"status":"conflicted",)" + revision + R"(,"text":""})");
    EXPECT_EQ(reconcile_response_to_json_text(ReconcileResponse::retry(kRevision)),
              R"({"status":"retry",)" + revision + "}");
}

TEST(ReconcileResponseTest, RoundTripsEveryVariant) {
    // The two ends of the signed 64-bit range. A reader that went through a double would lose the
    // low digits of INT64_MAX, as a double holds whole numbers exactly only up to 2^53.
    const ReconcileRevision extreme{"sha256", "ff", INT64_MAX, INT64_MIN};
    // The conflicted text begins with a conflict marker, which has to pass through as ordinary
    // text.
    for (const auto& response : {ReconcileResponse::applied(kRevision, "a\r\nb"),
                                 ReconcileResponse::merged(extreme, "caf\u00e9"),
                                 ReconcileResponse::conflicted(kRevision, "<<<<<<< TW sha256:x\n"),
                                 ReconcileResponse::retry(extreme)}) {
        EXPECT_EQ(parse_reconcile_response(reconcile_response_to_json_text(response)), response);
    }
}

struct ResponseCase {
    const char* name;
    std::string body;
    std::optional<ReconcileResponse> expected;  // none: refused
};

class ReadResponseTest : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(ReadResponseTest, ReadsOrRefuses) {
    const auto read = parse_reconcile_response(GetParam().body);
    if (GetParam().expected) {
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(*read, *GetParam().expected);
    } else {
        // Unlike the request test, this one asks nothing of the error message.
        EXPECT_FALSE(read.has_value());
    }
}

// The JSON counterpart of kRevision, spliced into the rows below, so an accepted row can be
// compared with a response built from that constant.
const std::string kRev =
    R"({"algorithm":"sha256","hash":"abc123","size":42,"lastModified":1700000000123})";

// Wraps the given fields in a "retry" response, the one status that needs no text. The rest of the
// body is then complete, and a refusal can only be due to the revision.
std::string revision_with(std::string_view fields) {
    return std::string(R"({"status":"retry","revision":{)") + std::string(fields) + "}}";
}

// Text is required for "applied" but not for "retry", where a text that is present gets dropped.
// Status names are matched with their case. Sizes must be JSON integers within the signed 64-bit
// range: 1.0 is refused although it is whole, 9223372036854775808 is INT64_MAX + 1 and would still
// fit an unsigned 64-bit number, and 18446744073709551616 is 2^64 and fits neither. The sign is
// not checked, so a size of -1 is read as it stands.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadResponseTest,
    ::testing::Values(
        ResponseCase{"StatusAsLastKey",
                     R"({"text":"t","revision":)" + kRev + R"(,"status":"merged"})",
                     ReconcileResponse::merged(kRevision, "t")},
        ResponseCase{"RetryWithoutText", R"({"status":"retry","revision":)" + kRev + "}",
                     ReconcileResponse::retry(kRevision)},
        ResponseCase{"RetryTextIgnored",
                     R"({"status":"retry","revision":)" + kRev + R"(,"text":"x"})",
                     ReconcileResponse::retry(kRevision)},
        ResponseCase{
            "ExtraKeysIgnored",
            R"({"status":"applied","x":1,"revision":{"algorithm":"sha256","hash":"abc123","size":42,)"
            R"("lastModified":1700000000123,"etag":"e"},"text":"t"})",
            ReconcileResponse::applied(kRevision, "t")},
        ResponseCase{"AppliedWithoutText", R"({"status":"applied","revision":)" + kRev + "}",
                     std::nullopt},
        ResponseCase{"CapitalisedStatus",
                     R"({"status":"Applied","revision":)" + kRev + R"(,"text":"t"})", std::nullopt},
        ResponseCase{"UnknownStatus",
                     R"({"status":"unknown","revision":)" + kRev + R"(,"text":"t"})", std::nullopt},
        ResponseCase{"MissingStatus", R"({"revision":)" + kRev + R"(,"text":"t"})", std::nullopt},
        ResponseCase{"StatusNotString", R"({"status":1,"revision":)" + kRev + R"(,"text":"t"})",
                     std::nullopt},
        ResponseCase{"MissingRevision", R"({"status":"merged","text":"t"})", std::nullopt},
        ResponseCase{"RevisionNotObject", R"({"status":"retry","revision":"abc"})", std::nullopt},
        ResponseCase{"DuplicateStatus",
                     R"({"status":"retry","revision":)" + kRev + R"(,"status":"retry"})",
                     std::nullopt},
        ResponseCase{"RevisionWithoutLastModified",
                     revision_with(R"("algorithm":"a","hash":"h","size":1)"), std::nullopt},
        ResponseCase{
            "RevisionDuplicateKey",
            revision_with(R"("algorithm":"a","hash":"h","size":1,"size":2,"lastModified":0)"),
            std::nullopt},
        ResponseCase{"RevisionFloatSize",
                     revision_with(R"("algorithm":"a","hash":"h","size":1.0,"lastModified":0)"),
                     std::nullopt},
        ResponseCase{
            "RevisionSizeBeyondI64",
            revision_with(
                R"("algorithm":"a","hash":"h","size":9223372036854775808,"lastModified":0)"),
            std::nullopt},
        ResponseCase{
            "RevisionSizeBeyondU64",
            revision_with(
                R"("algorithm":"a","hash":"h","size":18446744073709551616,"lastModified":0)"),
            std::nullopt},
        ResponseCase{"RevisionSizeAsString",
                     revision_with(R"("algorithm":"a","hash":"h","size":"1","lastModified":0)"),
                     std::nullopt},
        ResponseCase{
            "RevisionNegativeExtremes",
            revision_with(
                R"("algorithm":"a","hash":"h","size":-1,"lastModified":-9223372036854775808)"),
            ReconcileResponse::retry(ReconcileRevision{"a", "h", -1, INT64_MIN})},
        ResponseCase{"NotJson", "<html>", std::nullopt}),
    [](const ::testing::TestParamInfo<ResponseCase>& info) {
        return std::string(info.param.name);
    });

}  // namespace
}  // namespace tw::common
