/*
 * Checks how responses get compressed, in three steps: picking an encoding from the
 * Accept-Encoding header, deciding whether a response may be compressed at all, and getting the
 * original bytes back. Test responses carry their body either as a string or as a stream;
 * compress_response changes them in place, or compression_layer does so around a handler. The
 * result is then drained with collect and unpacked with decode, which uses the compression
 * libraries directly. A stream can be drained only once, so headers and body are checked on a
 * response built afresh for each run.
 */
#include "server/http/compression.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/run_task.hpp"

namespace {

using tw::server::http::Encoding;
using tw::server::http::Handler;
using tw::server::http::Headers;
using tw::server::http::Request;
using tw::server::http::Response;
using tw::server::http::Task;
using tw::test::run_task;

// ---- Decoders written against the libraries directly --------------------------

std::string inflate_any(const std::string& data, int window_bits) {
    // The zeroed struct matters: zlib reads the allocator and input fields in inflateInit2, and
    // null allocators select its defaults.
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, window_bits), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[4096];
    int rc = Z_OK;
    // Runs up to the end marker, not just to the end of the input, so the trailing checksum is
    // verified too. Truncated data makes inflate return Z_BUF_ERROR once it can get no further,
    // which is reported as a failure.
    while (rc != Z_STREAM_END) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            ADD_FAILURE() << "inflate failed: " << rc;
            break;
        }
        // avail_out is the space left unused: 96 bytes left of 4096 means 4000 were produced.
        out.append(buf, sizeof buf - z.avail_out);
    }
    inflateEnd(&z);
    return out;
}

// The whole input is offered at once and the decoder moves next_in and avail_in forward itself, so
// a further round only fetches more output. If it asks for more input instead, the data was cut
// short: the loop ends and the check for success fails.
std::string unbrotli(const std::string& data) {
    auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    size_t avail_in = data.size();
    auto* next_in = reinterpret_cast<const uint8_t*>(data.data());
    std::string out;
    BrotliDecoderResult rc;
    do {
        uint8_t buf[4096];
        size_t avail_out = sizeof buf;
        uint8_t* next_out = buf;
        rc = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                           nullptr);
        out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
    } while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    EXPECT_EQ(rc, BROTLI_DECODER_RESULT_SUCCESS);
    BrotliDecoderDestroyInstance(state);
    return out;
}

std::string unzstd(const std::string& data) {
    auto* ctx = ZSTD_createDCtx();
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    std::string out;
    // Starts as non-zero so that empty input still enters the loop and is reported as truncated
    // instead of passing as an empty text.
    size_t rc = 1;
    // A result of 0 means that a frame is complete and fully written out. Input left after that is
    // decoded as a further frame.
    while (in.pos < in.size || rc != 0) {
        char buf[4096];
        ZSTD_outBuffer o{buf, sizeof buf, 0};
        rc = ZSTD_decompressStream(ctx, &o, &in);
        if (ZSTD_isError(rc)) {
            ADD_FAILURE() << ZSTD_getErrorName(rc);
            break;
        }
        out.append(buf, o.pos);
        // Input used up, nothing produced and the frame still open: without this exit the loop
        // would never end.
        if (o.pos == 0 && in.pos == in.size && rc != 0) {
            ADD_FAILURE() << "truncated zstd frame";
            break;
        }
    }
    ZSTD_freeDCtx(ctx);
    return out;
}

std::string decode(std::string_view encoding, const std::string& data) {
    // 15 is the largest window, 32 KiB; adding 16 makes zlib expect the gzip wrapper.
    if (encoding == "gzip") return inflate_any(data, 15 + 16);
    // Without the 16 the zlib wrapper is expected. That is what HTTP means by "deflate"; a raw
    // deflate stream would fail here.
    if (encoding == "deflate") return inflate_any(data, 15);
    if (encoding == "br") return unbrotli(data);
    if (encoding == "zstd") return unzstd(data);
    ADD_FAILURE() << "unknown encoding " << encoding;
    return {};
}

// Each line contains its own offset (0, then 21, and so on), so lost, repeated or swapped pieces
// show up in a comparison, while the text stays repetitive enough to shrink well.
std::string sample_text(std::size_t size) {
    std::string s;
    while (s.size() < size) s += "Tarnwick page line " + std::to_string(s.size()) + "\n";
    // Cuts the last line so that the size is exact; the cases of 31 and 32 bytes depend on it.
    s.resize(size);
    return s;
}

// ---- Negotiation ---------------------------------------------------------------

struct NegotiationCase {
    // nullptr sends no header at all, while "" sends an empty one.
    const char* accept_encoding;
    Encoding expected;
};

class NegotiationTest : public ::testing::TestWithParam<NegotiationCase> {};

TEST_P(NegotiationTest, PicksTheBestAcceptedEncoding) {
    Headers h;
    if (GetParam().accept_encoding) h.add("Accept-Encoding", GetParam().accept_encoding);
    EXPECT_EQ(tw::server::http::negotiate_encoding(h), GetParam().expected)
        << (GetParam().accept_encoding ? GetParam().accept_encoding : "<none>");
}

// The highest q wins and a missing q counts as 1, so "br;q=0.5, gzip" gives gzip. On equal q zstd
// comes before br and br before gzip. q=0 or an unreadable q rules a coding out, and "*" alone
// selects nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, NegotiationTest,
    ::testing::Values(
        NegotiationCase{nullptr, Encoding::Identity}, NegotiationCase{"", Encoding::Identity},
        NegotiationCase{"gzip", Encoding::Gzip}, NegotiationCase{"GZip", Encoding::Gzip},
        NegotiationCase{"deflate", Encoding::Deflate}, NegotiationCase{"br", Encoding::Brotli},
        NegotiationCase{"zstd", Encoding::Zstd},
        NegotiationCase{"gzip, deflate, br, zstd", Encoding::Zstd},  // ties: zstd first
        NegotiationCase{"gzip, br", Encoding::Brotli},
        NegotiationCase{"br;q=0.5, gzip", Encoding::Gzip},
        NegotiationCase{"br;q=1.0, zstd;q=0.9", Encoding::Brotli},
        NegotiationCase{"gzip;q=0", Encoding::Identity},
        NegotiationCase{"gzip;q=0, deflate;q=0.1", Encoding::Deflate},
        NegotiationCase{"identity", Encoding::Identity}, NegotiationCase{"*", Encoding::Identity},
        NegotiationCase{"gzip;q=abc", Encoding::Identity},
        NegotiationCase{"  gzip ; q=0.8 ,compress", Encoding::Gzip}));

// ---- Exclusion rules -----------------------------------------------------------

enum class Rule { Shared, FileRead, Fallback };

// One response and the verdict expected for it. The rule names the extra predicate that is applied
// on top of the shared ones.
struct ExclusionCase {
    const char* name;
    int status;
    const char* content_type;  // nullptr: none
    std::size_t size;
    const char* extra_header;  // "Name: value" or nullptr
    bool streamed;             // body as a stream without declared size
    Rule rule;
    bool compressed;
};

class ExclusionTest : public ::testing::TestWithParam<ExclusionCase> {};

// Uses the body it is given and not c.size, so a caller may leave the size at 0.
Response make_response(const ExclusionCase& c, const std::string& body) {
    Response r;
    r.status = c.status;
    if (c.content_type) r.headers.set("Content-Type", c.content_type);
    if (c.extra_header) {
        std::string_view h = c.extra_header;
        auto colon = h.find(": ");
        r.headers.add(h.substr(0, colon), h.substr(colon + 2));
    }
    if (c.streamed) {
        // The pieces sit behind a shared pointer, so copies of the stream function use up the same
        // supply: the body once, then nullopt. The pointer lives in the lambda and not in the
        // coroutine, so the response must outlive the tasks it hands out.
        auto remaining = std::make_shared<std::vector<std::string>>(std::vector<std::string>{body});
        r.stream = [remaining]() -> Task<std::optional<std::string>> {
            if (remaining->empty()) co_return std::nullopt;
            auto piece = remaining->back();
            remaining->pop_back();
            co_return piece;
        };
    } else {
        r.body = body;
    }
    return r;
}

// Drains a stream until it yields nullopt; without a stream the string body is the answer.
std::string collect(Response& r) {
    if (!r.stream) return r.body;
    std::string out;
    for (;;) {
        auto piece = run_task(r.stream());
        if (!piece) break;
        out += *piece;
    }
    return out;
}

TEST_P(ExclusionTest, CompressesExactlyWhenTheRulesAllow) {
    const auto& c = GetParam();
    std::string body = sample_text(c.size);
    // Stays empty for Rule::Shared, so that just the shared rules decide.
    tw::server::http::CompressionPredicate extra;
    if (c.rule == Rule::FileRead) extra = tw::server::http::not_partial_content;
    if (c.rule == Rule::Fallback) extra = tw::server::http::not_font;

    // The second round stands for a client that accepts no compression. The response is built anew
    // each time because the previous one was changed and drained.
    for (const char* accept : {"gzip", ""}) {
        Response r = make_response(c, body);
        Encoding enc = *accept ? Encoding::Gzip : Encoding::Identity;
        tw::server::http::compress_response(r, enc, "GET", extra);
        bool varies = r.headers.get("Vary").has_value();
        // Vary depends on the rules alone. It must appear even on the uncompressed answer, or a
        // cache could hand that answer to clients with other Accept-Encoding values.
        EXPECT_EQ(varies, c.compressed) << c.name << " accept=" << accept;
        bool encoded = r.headers.get("Content-Encoding") == std::optional<std::string_view>("gzip");
        EXPECT_EQ(encoded, c.compressed && *accept) << c.name << " accept=" << accept;
        std::string sent = collect(r);
        EXPECT_EQ(encoded ? decode("gzip", sent) : sent, body) << c.name;
    }
}

// The size limit is 32 bytes. A declared length wins over the real one (10 against 100: refused),
// and a stream of unknown size is compressed even at 20 bytes. Content-Encoding blocks compression
// even when it says identity. Status 206 and fonts are held back only by their extra predicates.
INSTANTIATE_TEST_SUITE_P(
    Table, ExclusionTest,
    ::testing::Values(
        ExclusionCase{"listing of 31 bytes", 200, "application/json", 31, nullptr, false,
                      Rule::Shared, false},
        ExclusionCase{"listing of 32 bytes", 200, "application/json", 32, nullptr, false,
                      Rule::Shared, true},
        ExclusionCase{"no content type", 200, nullptr, 100, nullptr, false, Rule::Shared, true},
        ExclusionCase{"png", 200, "image/png", 1000, nullptr, false, Rule::Shared, false},
        ExclusionCase{"svg", 200, "image/svg+xml", 1000, nullptr, false, Rule::Shared, true},
        ExclusionCase{"event stream", 200, "text/event-stream", 1000, nullptr, true, Rule::Shared,
                      false},
        ExclusionCase{"grpc", 200, "application/grpc+proto", 1000, nullptr, false, Rule::Shared,
                      false},
        ExclusionCase{"grpc-web", 200, "application/grpc-web", 1000, nullptr, false, Rule::Shared,
                      true},
        ExclusionCase{"already encoded", 200, "text/plain", 1000, "Content-Encoding: identity",
                      false, Rule::Shared, false},
        ExclusionCase{"content range", 200, "text/plain", 1000, "Content-Range: bytes 0-999/2000",
                      false, Rule::Shared, false},
        ExclusionCase{"small declared length wins", 200, "text/plain", 100, "Content-Length: 10",
                      false, Rule::Shared, false},
        ExclusionCase{"stream without size", 200, "text/markdown", 20, nullptr, true, Rule::Shared,
                      true},
        ExclusionCase{"file read 200", 200, "text/markdown", 1000, nullptr, false, Rule::FileRead,
                      true},
        ExclusionCase{"file read 206", 206, "text/markdown", 1000, nullptr, false, Rule::FileRead,
                      false},
        ExclusionCase{"206 without the file rule", 206, "text/markdown", 1000, nullptr, false,
                      Rule::Shared, true},
        ExclusionCase{"font on the fallback", 200, "font/woff2", 1000, nullptr, false,
                      Rule::Fallback, false},
        ExclusionCase{"font under /.fs", 200, "font/woff2", 1000, nullptr, false, Rule::FileRead,
                      true},
        ExclusionCase{"page on the fallback", 200, "text/html", 1000, nullptr, false,
                      Rule::Fallback, true}),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores here: "grpc-web" becomes
        // "grpc_web". Names must still differ after the replacement.
        std::string n = info.param.name;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// ---- Encodings through the layer -------------------------------------------------

class EncodingRoundTripTest : public ::testing::TestWithParam<const char*> {};

TEST_P(EncodingRoundTripTest, StringAndStreamedBodiesDecodeToTheOriginal) {
    const std::string encoding = GetParam();
    // Far more than the decoders' 4096-byte buffers hold, so they need many rounds to unpack it.
    const std::string body = sample_text(200000);
    for (bool streamed : {false, true}) {
        Handler inner = [&](Request&) -> Task<Response> {
            ExclusionCase c{"", 200, "text/markdown", 0, nullptr, streamed, Rule::Shared, true};
            Response r = make_response(c, body);
            r.headers.set("Content-Length", std::to_string(body.size()));
            r.headers.set("Accept-Ranges", "bytes");
            co_return r;
        };
        auto layer = tw::server::http::compression_layer();
        Request request = Request::make("GET", "/.fs/a.md");
        request.headers.set("Accept-Encoding", encoding);
        Response r = run_task(layer(request, inner));
        EXPECT_EQ(r.headers.get("Content-Encoding").value_or(""), encoding);
        // Both headers described the uncompressed bytes. Kept, the length would not match what is
        // sent, and byte ranges would point into the wrong representation.
        EXPECT_FALSE(r.headers.contains("Content-Length"));
        EXPECT_FALSE(r.headers.contains("Accept-Ranges"));
        std::string sent = collect(r);
        // Guards against an encoder that wraps the data without shrinking it.
        EXPECT_LT(sent.size(), body.size());
        EXPECT_EQ(decode(encoding, sent), body) << encoding << (streamed ? " streamed" : "");
    }
}

INSTANTIATE_TEST_SUITE_P(All, EncodingRoundTripTest,
                         ::testing::Values("gzip", "deflate", "br", "zstd"));

// A HEAD answer has to show the headers a GET would get, but neither a body nor a stream size may
// remain.
TEST(CompressionTest, HeadGetsTheHeadersOfACompressedAnswerAndNoBody) {
    Response r = Response::text(200, sample_text(1000), "text/markdown");
    tw::server::http::compress_response(r, Encoding::Brotli, "HEAD");
    EXPECT_EQ(r.headers.get("Content-Encoding").value_or(""), "br");
    EXPECT_EQ(r.headers.get("Vary").value_or(""), "accept-encoding");
    EXPECT_FALSE(r.headers.contains("Content-Length"));
    EXPECT_TRUE(collect(r).empty());
    EXPECT_FALSE(r.stream_size.has_value());
}

// An existing mention counts whatever its case and also inside a comma list. Otherwise the name is
// added as a separate field after the existing ones.
TEST(CompressionTest, VaryNamesAcceptEncodingOnce) {
    struct Case {
        std::vector<std::string> before;
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {{}, {"accept-encoding"}},
        {{"Accept"}, {"Accept", "accept-encoding"}},
        {{"Accept-Encoding"}, {"Accept-Encoding"}},
        {{"Origin, accept-encoding"}, {"Origin, accept-encoding"}},
    };
    for (const auto& c : cases) {
        Response r = Response::text(200, sample_text(100));
        for (const auto& v : c.before) r.headers.add("Vary", v);
        tw::server::http::compress_response(r, Encoding::Gzip, "GET");
        // Comparing the full list of fields also catches a duplicate or a changed order.
        auto got = r.headers.get_all("Vary");
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.after);
    }
}

}  // namespace
