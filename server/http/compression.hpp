// Response compression of the routes that ask for it (listings, file reads,
// history answers, the fallback). The request is never touched.
//
// The encoding is negotiated from the request's Accept-Encoding among gzip,
// deflate (zlib-wrapped, as HTTP defines it), Brotli ("br") and Zstandard
// ("zstd"): the highest q-value wins, q=0 refuses; on a tie zstd is preferred,
// then br, gzip, deflate. Without an acceptable encoding the answer is sent
// as it is.
//
// An answer is compressible when it has no Content-Encoding and no
// Content-Range, its declared size (Content-Length, else the body's own size)
// is unknown or at least 32 bytes, and its Content-Type does not begin with
// "application/grpc" (unless "application/grpc-web"), "image/" (unless
// "image/svg+xml") or "text/event-stream". A route may add a condition of its
// own (no 206 on file reads, no "font/" on the fallback). A compressible
// answer always gets "accept-encoding" in Vary, whether or not the client
// accepted an encoding; a compressed one gets Content-Encoding and loses
// Content-Length and Accept-Ranges. For HEAD only the headers change.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/http/message.hpp"

namespace tw::server::http {

enum class Encoding { Identity, Deflate, Gzip, Brotli, Zstd };

// "identity", "deflate", "gzip", "br", "zstd".
std::string_view encoding_name(Encoding encoding);

// The encoding to use for a request with these headers.
Encoding negotiate_encoding(const Headers& request_headers);

// The shared conditions above (not the route's own).
bool is_compressible(const Response& response);

// A route's own extra condition on the answer.
using CompressionPredicate = std::function<bool(const Response&)>;
// File reads: a partial answer (206) is never compressed.
bool not_partial_content(const Response& response);
// The fallback: fonts ("font/…") are not compressed.
bool not_font(const Response& response);

// Applies the rules above to an answer of a request with `method` and the
// negotiated `encoding`.
void compress_response(Response& response, Encoding encoding, std::string_view method,
                       const CompressionPredicate& extra = {});

// The compression layer of a route.
Middleware compression_layer(CompressionPredicate extra = {});

// Incremental encoder of one body.
class Encoder {
  public:
    virtual ~Encoder() = default;
    // Compressed bytes for `input` (may be empty while the encoder buffers).
    virtual std::string update(std::string_view input) = 0;
    // The remaining bytes; the encoder is finished afterwards.
    virtual std::string finish() = 0;
};

// An encoder at the encoding's default quality (Brotli at quality 4, the
// usual choice for compressing answers on the fly); nullptr for Identity.
std::unique_ptr<Encoder> make_encoder(Encoding encoding);

// The whole of `input`, compressed.
std::string compress(Encoding encoding, std::string_view input);

}  // namespace tw::server::http
