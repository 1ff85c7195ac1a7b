// The files of the embedding model and their download: the six files are
// fetched from the model hub at pinned revisions, each capped in size,
// checked against its fixed SHA-256 digest and only then renamed into the
// model directory; later loads only verify them again.
//
// Every operation runs on the calling thread (the search worker) and blocks it
// until it ends. The caller's `is_active` is asked at every piece of a body
// and at least every 100 milliseconds while a transfer waits, so switching
// search off ends a download within about 100 milliseconds, leaving the final
// path as it was and no temporary file. The final path only ever receives a
// completely verified file, by rename. A body is streamed to disk piece by
// piece and hashed on the way; memory use does not grow with its size.
//
// Errors are texts shown as they are: "Semantic search is disabled",
// "Model download exceeded expected size for {path}", "Checksum mismatch for
// {path}", libcurl's own description of a transfer failure (for example "The
// requested URL returned error: 404") and the operating system's text of a
// file error.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tw::desktop::semantic_search {

// True while the work is still wanted; asked often, so it must be cheap.
using IsActive = std::function<bool()>;
// Receives the phase names "checking" and "downloading".
using OnPhase = std::function<void(std::string_view)>;

inline constexpr std::string_view kSearchDisabled = "Semantic search is disabled";

// One model file: where it lies below the model directory and where the hub
// serves it ({hub}/{account}/multilingual-e5-small/resolve/{revision}/{remote_path}).
struct ModelFile {
    std::string_view local_path;  // '/'-separated
    std::string_view account;
    std::string_view revision;
    std::string_view remote_path;
    std::uint64_t size_cap;  // a body of exactly this many bytes is accepted
};

inline constexpr std::string_view kModelRevision = "761b726dd34fb83930e26aab4e9ac3899aa1fa78";
inline constexpr std::string_view kCardRevision = "614241f622f53c4eeff9890bdc4f31cfecc418b3";
inline constexpr std::string_view kConversionAccount = "Xenova";
inline constexpr std::string_view kBaseModelAccount = "intfloat";
inline constexpr std::string_view kHubBase = "https://huggingface.co";

// The model files in the order they are fetched.
inline constexpr std::array<ModelFile, 6> kModelFiles{{
    {"onnx/model_int8.onnx", kConversionAccount, kModelRevision, "onnx/model_int8.onnx",
     118'054'593},
    {"tokenizer.json", kConversionAccount, kModelRevision, "tokenizer.json", 17'082'730},
    {"config.json", kConversionAccount, kModelRevision, "config.json", 65'536},
    {"special_tokens_map.json", kConversionAccount, kModelRevision, "special_tokens_map.json",
     65'536},
    {"tokenizer_config.json", kConversionAccount, kModelRevision, "tokenizer_config.json", 65'536},
    {"MODEL_CARD.md", kBaseModelAccount, kCardRevision, "README.md", 497'538},
}};

// Expected lowercase hexadecimal SHA-256 per local path.
using ModelDigests = std::map<std::string, std::string, std::less<>>;

// The digests of the pinned files on the hub.
const ModelDigests& pinned_digests();

// Digests as sha256sum writes them: "<sha256>  <local path>" or
// "<sha256> *<local path>" per line, blank lines skipped. Fails with
// "Digest line {n} is not \"<sha256>  <path>\"".
std::expected<ModelDigests, std::string> parse_digests(std::string_view text);

// The attribution and licence notice written as "NOTICE.txt" beside the model.
std::string_view notice_text();

namespace model {

// True only when the file can be opened and read to its end and the lowercase
// hexadecimal SHA-256 of its bytes equals `expected_sha256` exactly. Any open
// or read error gives false. Reads in blocks of 64 KiB.
bool verified(const std::filesystem::path& file, std::string_view expected_sha256);

// Succeeds while `is_active` returns true, else fails with "Semantic search is
// disabled".
std::expected<void, std::string> ensure_active(const IsActive& is_active);

// Makes `model_dir / local_path` hold the file with `expected_sha256`: an
// already verified file is kept without network access (phase "checking");
// otherwise the body of `url` (phase "downloading") goes to the temporary
// sibling named as the local path with the extension "partial", is flushed to
// stable storage, verified and renamed over the local path. Redirects are
// followed; TLS certificates are verified; the connection must be made within
// 10 seconds and the whole transfer end within 300. No retry: a failure
// removes the temporary file and leaves the local path as it was.
std::expected<void, std::string> download(const std::filesystem::path& model_dir,
                                          std::string_view local_path, const std::string& url,
                                          std::string_view expected_sha256, std::uint64_t size_cap,
                                          const IsActive& is_active, const OnPhase& on_phase);

}  // namespace model

// The model files of one hub. Production uses kHubBase and pinned_digests();
// tests pass a loopback hub and the digests of their fixtures. Immutable after
// construction, so safe for concurrent use.
class ModelFiles {
  public:
    // `hub_base` is the scheme and host without a final "/"
    // ("https://huggingface.co"). Throws std::invalid_argument when `digests`
    // lacks a file of kModelFiles or holds something other than 64 lowercase
    // hexadecimal digits for one.
    ModelFiles(std::string hub_base, ModelDigests digests);

    static ModelFiles production() { return ModelFiles(std::string(kHubBase), pinned_digests()); }

    std::string url_of(const ModelFile& file) const;

    // Fails at once with "Semantic search is disabled" when `is_active` is
    // false; then downloads the files in table order, stopping at the first
    // failure and returning its text; then writes "NOTICE.txt" into
    // `model_dir` (replacing it).
    std::expected<void, std::string> ensure(const std::filesystem::path& model_dir,
                                            const IsActive& is_active,
                                            const OnPhase& on_phase) const;

  private:
    std::string hub_base_;
    ModelDigests digests_;
};

}  // namespace tw::desktop::semantic_search
