/*
 * Compresses HTTP answers with the coding the client prefers. The middleware picks a coding from
 * the request, runs the next handler, then rewrites the answer's headers and body if the answer
 * qualifies. Buffered bodies are encoded in one go; streamed ones are wrapped so that pieces are
 * encoded as they are pulled. The zlib, Brotli and zstd encoders share one contract: update any
 * number of times, then finish once, joining the returned pieces in order. An update may return
 * nothing while the library holds data back.
 */
#include "server/http/compression.hpp"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

#include "server-common/ascii.hpp"

namespace tw::server::http {

namespace {

// Bytes. A declared size of 31 is left alone and 32 is compressed; for tiny bodies the coding's
// own framing can outweigh the gain.
constexpr std::uint64_t kMinCompressSize = 32;
// Brotli's scale runs from 0 to 11; higher values cost much more time per answer.
constexpr int kBrotliQuality = 4;

using common::ascii::trim_ows;

// q-value in thousandths; nullopt when malformed.
std::optional<int> parse_qvalue(std::string_view v) {
    v = trim_ows(v);
    if (v.empty() || (v[0] != '0' && v[0] != '1')) return std::nullopt;
    int whole = v[0] - '0';
    int frac = 0;
    if (v.size() > 1) {
        // Five characters allow at most three decimals: "0.125" passes and "0.1234" is malformed.
        // "1." passes too, with a fraction of zero.
        if (v[1] != '.' || v.size() > 5) return std::nullopt;
        // Counted so that a short fraction can be scaled to thousandths: "0.5" reads as 5 with one
        // digit, then grows to 50 and 500.
        int digits = 0;
        for (char c : v.substr(2)) {
            if (c < '0' || c > '9') return std::nullopt;
            frac = frac * 10 + (c - '0');
            ++digits;
        }
        while (digits++ < 3) frac *= 10;
    }
    int q = whole * 1000 + frac;
    // Catches values such as "1.5", which comes out as 1500.
    if (q > 1000) return std::nullopt;
    return q;
}

// Breaks ties between codings of equal q-value; higher wins. Identity ranks lowest, so a listed
// coding beats the initial choice.
int preference(Encoding e) {
    switch (e) {
        case Encoding::Zstd:
            return 4;
        case Encoding::Brotli:
            return 3;
        case Encoding::Gzip:
            return 2;
        case Encoding::Deflate:
            return 1;
        case Encoding::Identity:
            return 0;
    }
    return 0;
}

// Size of the body before encoding, or nullopt for a stream of unknown length. A Content-Length
// header comes first.
std::optional<std::uint64_t> declared_size(const Response& response) {
    if (auto cl = response.headers.get("Content-Length")) {
        std::uint64_t n = 0;
        auto v = trim_ows(*cl);
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        // The whole value must be a number; "12abc" stops early and falls through to the sizes
        // below.
        if (ec == std::errc() && p == v.data() + v.size()) return n;
    }
    if (response.stream) return response.stream_size;
    return response.body.size();
}

// Looks through each Vary field and each comma-separated name in it, so that compress_response
// does not add the name twice.
bool names_accept_encoding(const Headers& headers) {
    for (const auto& [name, field_value] : headers.fields()) {
        if (!common::ascii::iequals(name, "Vary")) continue;
        std::string_view value = field_value;
        while (!value.empty()) {
            auto comma = value.find(',');
            if (common::ascii::iequals(trim_ows(value.substr(0, comma)), "accept-encoding"))
                return true;
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    return false;
}

// Produces gzip or zlib-wrapped output, depending on the window bits given. The compression state
// lives in z_ across calls, so one object encodes one body.
class ZlibEncoder final : public Encoder {
  public:
    explicit ZlibEncoder(int window_bits) {
        // When this throws, the destructor does not run, so deflateEnd is not called on a stream
        // that was never set up.
        if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8,
                         Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflateInit2 failed");
    }
    ~ZlibEncoder() override { deflateEnd(&z_); }
    // zlib's internal state points back to its z_stream and is freed by the destructor, so a copy
    // would end the same state twice.
    ZlibEncoder(const ZlibEncoder&) = delete;
    ZlibEncoder& operator=(const ZlibEncoder&) = delete;

    std::string update(std::string_view input) override { return run(input, Z_NO_FLUSH); }
    std::string finish() override { return run({}, Z_FINISH); }

  private:
    // Feeds the input and drains the output through a fixed buffer until zlib has nothing more to
    // give for this flush mode.
    std::string run(std::string_view input, int flush) {
        std::string out;
        // zlib declares its input pointer non-const by default, but deflate only reads from it.
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        z_.avail_in = static_cast<uInt>(input.size());
        char buf[16384];
        for (;;) {
            z_.next_out = reinterpret_cast<Bytef*>(buf);
            z_.avail_out = sizeof buf;
            int rc = deflate(&z_, flush);
            out.append(buf, sizeof buf - z_.avail_out);
            if (rc == Z_STREAM_END) break;
            // Z_BUF_ERROR only says that no progress was possible, for example on an empty update,
            // and is not a failure.
            if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::runtime_error("deflate failed");
            // Room left in the buffer shows that zlib had no more to write. A completely filled
            // buffer may hide pending output, so the loop goes round again. When finishing,
            // Z_STREAM_END alone ends it.
            if (z_.avail_in == 0 && z_.avail_out != 0 && flush == Z_NO_FLUSH) break;
        }
        return out;
    }
    // Value-initialised, because deflateInit2 reads the allocator fields and takes null as its
    // default allocator.
    z_stream z_{};
};

class BrotliEncoder final : public Encoder {
  public:
    BrotliEncoder() : state_(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr)) {
        if (!state_) throw std::runtime_error("brotli encoder creation failed");
        // Parameters must be set before the first data is compressed.
        BrotliEncoderSetParameter(state_, BROTLI_PARAM_QUALITY, kBrotliQuality);
    }
    ~BrotliEncoder() override { BrotliEncoderDestroyInstance(state_); }
    BrotliEncoder(const BrotliEncoder&) = delete;
    BrotliEncoder& operator=(const BrotliEncoder&) = delete;

    std::string update(std::string_view input) override {
        return run(input, BROTLI_OPERATION_PROCESS);
    }
    std::string finish() override { return run({}, BROTLI_OPERATION_FINISH); }

  private:
    // Gives the library no output buffer and collects from its internal one instead, which avoids
    // guessing an output size.
    std::string run(std::string_view input, BrotliEncoderOperation op) {
        std::string out;
        size_t avail_in = input.size();
        auto* next_in = reinterpret_cast<const uint8_t*>(input.data());
        for (;;) {
            size_t avail_out = 0;
            if (!BrotliEncoderCompressStream(state_, op, &avail_in, &next_in, &avail_out, nullptr,
                                             nullptr))
                throw std::runtime_error("brotli compression failed");
            // Zero asks for as much output as is available; the call then stores the length it
            // handed over. The data stays the encoder's, so it is appended before the next call.
            size_t size = 0;
            const uint8_t* data = BrotliEncoderTakeOutput(state_, &size);
            out.append(reinterpret_cast<const char*>(data), size);
            bool more = BrotliEncoderHasMoreOutput(state_);
            if (op == BROTLI_OPERATION_FINISH) {
                // Finishing needs both conditions: the stream has been closed off and its last
                // bytes have been taken. An update ends once its input is used up and no output
                // waits.
                if (BrotliEncoderIsFinished(state_) && !more) break;
            } else if (avail_in == 0 && !more) {
                break;
            }
        }
        return out;
    }
    BrotliEncoderState* state_;
};

class ZstdEncoder final : public Encoder {
  public:
    ZstdEncoder() : ctx_(ZSTD_createCCtx()) {
        if (!ctx_) throw std::runtime_error("zstd context creation failed");
        ZSTD_CCtx_setParameter(ctx_, ZSTD_c_compressionLevel, ZSTD_CLEVEL_DEFAULT);
    }
    ~ZstdEncoder() override { ZSTD_freeCCtx(ctx_); }
    ZstdEncoder(const ZstdEncoder&) = delete;
    ZstdEncoder& operator=(const ZstdEncoder&) = delete;

    std::string update(std::string_view input) override { return run(input, ZSTD_e_continue); }
    std::string finish() override { return run({}, ZSTD_e_end); }

  private:
    // One call of the library may neither take all input nor write all output, so it repeats with
    // an emptied buffer; in.pos keeps the progress between rounds.
    std::string run(std::string_view input, ZSTD_EndDirective mode) {
        std::string out;
        ZSTD_inBuffer in{input.data(), input.size(), 0};
        std::string buf(ZSTD_CStreamOutSize(), '\0');
        for (;;) {
            ZSTD_outBuffer o{buf.data(), buf.size(), 0};
            // The result is either an error code or a hint of what is left to flush, so it must be
            // tested with ZSTD_isError before it is read as a number.
            size_t remaining = ZSTD_compressStream2(ctx_, &o, &in, mode);
            if (ZSTD_isError(remaining)) throw std::runtime_error(ZSTD_getErrorName(remaining));
            out.append(buf.data(), o.pos);
            // Ending is complete when nothing remains to flush and the frame is closed. In
            // continue mode it is enough that the input was consumed; output kept inside comes
            // with a later call.
            if (mode == ZSTD_e_end ? remaining == 0 : in.pos == in.size) break;
        }
        return out;
    }
    ZSTD_CCtx* ctx_;
};

// The body stream of a compressed streamed answer.
struct EncodedStream {
    Response::Stream inner;
    std::unique_ptr<Encoder> encoder;
    // Set when the inner stream ends, so later calls neither pull from it again nor finish the
    // encoder twice.
    bool finished = false;
};

// Takes the shared pointer by value so that the state stays alive while the coroutine is
// suspended.
Task<std::optional<std::string>> next_encoded(std::shared_ptr<EncodedStream> s) {
    while (!s->finished) {
        auto piece = co_await s->inner();
        if (!piece) {
            // Set before the tail is returned: the tail goes out as one last piece, and the
            // following call reports the end.
            s->finished = true;
            auto tail = s->encoder->finish();
            if (tail.empty()) break;
            co_return tail;
        }
        auto out = s->encoder->update(*piece);
        // Small pieces often produce no output yet; the loop then pulls the next one rather than
        // handing on an empty piece.
        if (!out.empty()) co_return out;
    }
    co_return std::nullopt;
}

Task<std::optional<std::string>> no_body() { co_return std::nullopt; }

}  // namespace

// The names are the tokens used in Content-Encoding, hence "br" for Brotli.
std::string_view encoding_name(Encoding encoding) {
    switch (encoding) {
        case Encoding::Identity:
            return "identity";
        case Encoding::Deflate:
            return "deflate";
        case Encoding::Gzip:
            return "gzip";
        case Encoding::Brotli:
            return "br";
        case Encoding::Zstd:
            return "zstd";
    }
    return "identity";
}

// Highest q-value wins, then preference. For "gzip;q=0.8, br", gzip leads with 800 until br
// arrives with 1000; for "gzip, br, zstd" all have 1000 and zstd wins. Without a usable entry the
// result is Identity.
Encoding negotiate_encoding(const Headers& request_headers) {
    Encoding best = Encoding::Identity;
    int best_q = 0;
    for (const auto& [name, field_value] : request_headers.fields()) {
        if (!common::ascii::iequals(name, "Accept-Encoding")) continue;
        std::string_view value = field_value;
        while (!value.empty()) {
            auto comma = value.find(',');
            std::string_view item = value.substr(0, comma);
            // Advanced before the item is examined, so the continue statements below move on to
            // the next item instead of repeating this one.
            value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);

            auto semi = item.find(';');
            std::string_view token = trim_ows(item.substr(0, semi));
            int q = 1000;
            if (semi != std::string_view::npos) {
                std::string_view params = item.substr(semi + 1);
                auto eq = params.find('=');
                // An item whose parameter is not q, or whose q-value is malformed, is skipped as a
                // whole rather than counted with full weight.
                if (eq == std::string_view::npos ||
                    !common::ascii::iequals(trim_ows(params.substr(0, eq)), "q"))
                    continue;
                auto parsed = parse_qvalue(params.substr(eq + 1));
                if (!parsed) continue;
                q = *parsed;
            }
            Encoding e;
            if (common::ascii::iequals(token, "gzip"))
                e = Encoding::Gzip;
            else if (common::ascii::iequals(token, "deflate"))
                e = Encoding::Deflate;
            else if (common::ascii::iequals(token, "br"))
                e = Encoding::Brotli;
            else if (common::ascii::iequals(token, "zstd"))
                e = Encoding::Zstd;
            else
                continue;
            // A q-value of zero means the client refuses this coding.
            if (q == 0) continue;
            if (q > best_q || (q == best_q && preference(e) > preference(best))) {
                best = e;
                best_q = q;
            }
        }
    }
    return best;
}

bool is_compressible(const Response& response) {
    // An existing Content-Encoding means the body is encoded already; Content-Range gives byte
    // positions in the unencoded representation, which would no longer match.
    if (response.headers.contains("Content-Encoding") || response.headers.contains("Content-Range"))
        return false;
    // An unknown size does not stop compression, so streams without a declared length still
    // qualify.
    if (auto size = declared_size(response); size && *size < kMinCompressSize) return false;
    if (auto ct = response.headers.get("Content-Type")) {
        if (ct->starts_with("application/grpc") && !ct->starts_with("application/grpc-web"))
            return false;
        // Common image formats are compressed already; SVG is text and gains from it.
        if (ct->starts_with("image/") && !ct->starts_with("image/svg+xml")) return false;
        // An encoder holds small pieces back, which would delay events that should reach the
        // client at once.
        if (ct->starts_with("text/event-stream")) return false;
    }
    return true;
}

// For use as the extra predicate: keeps partial answers as they are, even ones without a
// Content-Range header.
bool not_partial_content(const Response& response) { return response.status != 206; }

bool not_font(const Response& response) {
    auto ct = response.headers.get("Content-Type");
    return !ct || !ct->starts_with("font/");
}

void compress_response(Response& response, Encoding encoding, std::string_view method,
                       const CompressionPredicate& extra) {
    // An empty predicate adds no condition. An answer that fails here is left untouched, without a
    // Vary header.
    if (!is_compressible(response) || (extra && !extra(response))) return;
    // Added even when this client gets the plain body, since a cache must know that another
    // Accept-Encoding could get a different answer.
    if (!names_accept_encoding(response.headers)) response.headers.add("Vary", "accept-encoding");
    if (encoding == Encoding::Identity) return;

    response.headers.set("Content-Encoding", encoding_name(encoding));
    response.file.reset();
    // The old length and the offer of byte ranges describe the unencoded body and would be wrong
    // for the encoded one.
    response.headers.remove("Content-Length");
    response.headers.remove("Accept-Ranges");
    if (method == "HEAD") {
        // Only the headers go out; the length of the encoded body is unknown.
        response.body.clear();
        response.stream = [] { return no_body(); };
        response.stream_size.reset();
        return;
    }
    if (response.stream) {
        auto state = std::make_shared<EncodedStream>();
        // The original stream has to be moved into the state before response.stream is replaced by
        // the wrapper that pulls from it.
        state->inner = std::move(response.stream);
        state->encoder = make_encoder(encoding);
        response.stream = [state] { return next_encoded(state); };
        // The known size counted unencoded bytes.
        response.stream_size.reset();
    } else {
        response.body = compress(encoding, response.body);
    }
}

// The returned coroutine reaches extra through the lambda object, so the middleware must outlive
// the requests running through it.
Middleware compression_layer(CompressionPredicate extra) {
    return [extra = std::move(extra)](Request& request, const Handler& next) -> Task<Response> {
        // Coding and method are taken before the handler runs, because it receives the request by
        // mutable reference and could change it.
        Encoding encoding = negotiate_encoding(request.headers);
        std::string method = request.method;
        Response response = co_await next(request);
        compress_response(response, encoding, method, extra);
        co_return response;
    };
}

std::unique_ptr<Encoder> make_encoder(Encoding encoding) {
    switch (encoding) {
        case Encoding::Gzip:
            // In zlib's convention 15 is the largest window, 32 KiB, and adding 16 selects a gzip
            // header and trailer.
            return std::make_unique<ZlibEncoder>(15 + 16);
        case Encoding::Deflate:
            // Without the 16 the output has the zlib wrapper, which is what HTTP means by
            // "deflate".
            return std::make_unique<ZlibEncoder>(15);
        case Encoding::Brotli:
            return std::make_unique<BrotliEncoder>();
        case Encoding::Zstd:
            return std::make_unique<ZstdEncoder>();
        case Encoding::Identity:
            // Identity has no encoder, so callers must handle null: compress copies its input, and
            // compress_response returns before it gets here.
            return nullptr;
    }
    return nullptr;
}

std::string compress(Encoding encoding, std::string_view input) {
    auto encoder = make_encoder(encoding);
    if (!encoder) return std::string(input);
    std::string out = encoder->update(input);
    // finish releases what the encoder still holds and writes the ending, so it is needed even
    // when the input is empty.
    out += encoder->finish();
    return out;
}

}  // namespace tw::server::http
