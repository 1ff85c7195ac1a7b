#include <spdlog/spdlog.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "server-common/fd.hpp"
#include "server-common/revision.hpp"
#include "server/async/blocking.hpp"
#include "server/auth/authorizer.hpp"
#include "server/fs_guard.hpp"
#include "server/handlers/fs.hpp"
#include "server/handlers/fs_internal.hpp"
#include "server/handlers/handlers.hpp"

namespace tw::server::handlers::fs {

namespace {

using common::FileMeta;

using detail::missing_actor;
using detail::missing_path;
using detail::notify_saved;
using detail::path_param;
using http::is_safe_header_value;

// A PUT body up to this size is collected in memory and written by the
// storage's write_file; beyond it the body goes to the storage's streaming
// write piece by piece.
constexpr std::size_t kStreamThreshold = 1024 * 1024;
// Bytes handed to one blocking append while streaming.
constexpr std::size_t kStreamChunk = 1024 * 1024;
// Pieces of a streamed body queued for hashing and writing at once.
constexpr std::size_t kPiecesInFlight = 3;

// Body buffers kept between requests. A buffer's pages are mapped on its
// first use, one page fault per 4 KiB; a request whose connection's thread
// has not yet stored a large body would otherwise take those faults for each
// of its pieces, which is a tenth of the time of a 64 MiB upload. Up to
// kKeptBuffers are kept: enough for one streamed body's pieces in flight and
// the one being read. A buffer still shared with a job is never kept.
class KeptBuffers {
  public:
    static constexpr std::size_t kKeptBuffers = kPiecesInFlight + 1;

    static std::shared_ptr<std::string> take() {
        auto& kept = instance();
        std::lock_guard lock(kept.mutex_);
        if (kept.buffers_.empty()) return std::make_shared<std::string>();
        auto buffer = std::move(kept.buffers_.back());
        kept.buffers_.pop_back();
        return buffer;
    }

    static void give(std::shared_ptr<std::string> buffer) {
        if (!buffer || buffer.use_count() != 1 || buffer->capacity() < kStreamChunk) return;
        auto& kept = instance();
        std::lock_guard lock(kept.mutex_);
        if (kept.buffers_.size() < kKeptBuffers) kept.buffers_.push_back(std::move(buffer));
    }

  private:
    static KeptBuffers& instance() {
        static KeptBuffers kept;
        return kept;
    }
    std::mutex mutex_;
    std::vector<std::shared_ptr<std::string>> buffers_;
};

std::optional<std::string> precondition_header(const http::Headers& headers,
                                               std::string_view name) {
    auto value = headers.get(name);
    if (!value) return std::nullopt;
    // A value that is not text is taken as the empty string, which never matches.
    return is_safe_header_value(*value) ? std::string(*value) : std::string();
}

struct Stored {
    FileMeta meta;
    std::string hash;
};
using WriteOutcome = std::variant<Stored, PreconditionFailed, common::SpaceError>;

// A PUT body on its way to storage. A body up to kStreamThreshold is kept in
// memory and written by write_file; a larger one goes to the storage's
// streaming write (open_write) piece by piece, hashed as it goes. Nothing
// touches the disk before the preconditions passed: the streaming write is
// opened only after a check under the write locks, and a refused body is read
// to its end and dropped.
//
// While earlier pieces are hashed and written, the next one is read from the
// connection: the body's transfer, its hash and its write overlap. Each piece
// gets a hash job and a write job; hash jobs run one after another in the
// order of the pieces, and so do write jobs (one strand of the blocking pool
// each), so neither waits for the request task between two pieces. At most
// kPiecesInFlight pieces wait or run, plus the one being read.
class BodySink {
  public:
    BodySink(StateHandle state, std::string path, std::optional<std::string> if_match,
             std::optional<std::string> if_none_match)
        : state_(std::move(state)),
          path_(std::move(path)),
          if_match_(std::move(if_match)),
          if_none_match_(std::move(if_none_match)) {}
    BodySink(const BodySink&) = delete;
    BodySink& operator=(const BodySink&) = delete;
    ~BodySink() {
        KeptBuffers::give(std::move(buffer_));
        for (auto& spare : spares_) KeptBuffers::give(std::move(spare));
    }

    // Where the next bytes of the body go: the free part of the piece being
    // read (the buffers of pieces written are used again).
    std::span<char> room() {
        if (!buffer_) {
            if (spares_.empty()) {
                buffer_ = KeptBuffers::take();
            } else {
                buffer_ = std::move(spares_.back());
                spares_.pop_back();
            }
        }
        if (buffer_->size() != kStreamChunk)
            common::fill_uninitialized(*buffer_, kStreamChunk,
                                       [](char*, std::size_t n) { return n; });
        return {buffer_->data() + used_, kStreamChunk - used_};
    }

    // Takes the `n` bytes just written to room(); starts or feeds the
    // streaming write once the body is large. An error spoils the write.
    http::Task<common::SpaceResult<void>> filled(std::size_t n) {
        used_ += n;
        if (refused_) used_ = 0;
        if (used_ < (writer_ ? kStreamChunk : kStreamThreshold))
            co_return common::SpaceResult<void>{};
        co_return co_await flush();
    }

    // Drops an unfinished streaming write (on the blocking pool, as it touches
    // the disk) once the piece in flight is done with it.
    http::Task<void> abandon() {
        co_await settle();
        if (!writer_) co_return;
        auto drop = [writer = std::move(writer_)]() mutable { writer.reset(); };
        co_await async::run_blocking(std::move(drop));
    }

    // The locked job: preconditions (again, for a streamed body: the file may
    // have changed while the body arrived), then the write, the records and
    // the history notice.
    http::Task<WriteOutcome> finish(FileMeta header_meta, Attribution who) {
        if (refused_) co_return std::move(*refused_);
        if (auto settled = co_await settle(); !settled) {
            co_await abandon();
            co_return std::move(settled.error());
        }
        if (buffer_) buffer_->resize(used_);
        auto job =
            [state = state_, path = path_, buffer = std::move(buffer_), writer = std::move(writer_),
             hasher = std::move(hasher_), meta = std::move(header_meta), if_match = if_match_,
             if_none_match = if_none_match_, who = std::move(who)]() mutable -> WriteOutcome {
            static const std::string kEmpty;
            WriteOutcome outcome =
                write_locked(*state, path, buffer ? *buffer : kEmpty, writer.get(), hasher.get(),
                             meta, if_match, if_none_match, who);
            // An uncommitted streaming write is gone before the answer is sent.
            writer.reset();
            KeptBuffers::give(std::move(buffer));
            return outcome;
        };
        auto result = co_await async::run_blocking(std::move(job));
        if (!result) co_return async::blocking_join_error(result.error());
        co_return std::move(*result);
    }

  private:
    static WriteOutcome write_locked(const ServerState& state, const std::string& path,
                                     const std::string& buffer, common::FileWriter* writer,
                                     common::Sha256Hasher* hasher, const FileMeta& meta,
                                     const std::optional<std::string>& if_match,
                                     const std::optional<std::string>& if_none_match,
                                     const Attribution& who) {
        auto lock = state.fs_guard->lock_for_write(path);

        auto outcome =
            evaluate_preconditions(*state.space, *state.fs_guard, path, if_match, if_none_match);
        if (auto* error = std::get_if<common::SpaceError>(&outcome)) return std::move(*error);
        if (auto* failed = std::get_if<PreconditionFailed>(&outcome)) return std::move(*failed);

        std::string hash;
        common::SpaceResult<FileMeta> stored;
        if (writer) {
            if (!buffer.empty()) {
                hasher->update(buffer);
                if (auto appended = writer->append(buffer); !appended) return appended.error();
            }
            hash = hasher->finish_hex();
            stored = writer->commit(meta);
        } else {
            hash = common::sha256_hex(buffer);
            stored = state.space->write_file(path, buffer, meta);
        }
        if (!stored) return stored.error();

        state.fs_guard->record(path, *stored, hash);
        state.fs_guard->record_expected_write_with_meta(
            path, hash, who.actor, who.client_id, who.source, stored->size, stored->lastModified);
        notify_saved(state);
        return Stored{std::move(*stored), std::move(hash)};
    }

    // Opens the streaming write once the preconditions pass under the write
    // locks; a refusal is kept for the answer and the rest of the body dropped.
    http::Task<common::SpaceResult<void>> start() {
        auto executor = co_await boost::asio::this_coro::executor;
        async::BlockingPool* pool = async::blocking_pool_of(executor);
        if (pool == nullptr)
            co_return std::unexpected(async::blocking_join_error(async::BlockingError::no_pool()));
        using Started = std::variant<std::shared_ptr<common::FileWriter>, PreconditionFailed,
                                     common::SpaceError>;
        auto begin = [state = state_, path = path_, if_match = if_match_,
                      if_none_match = if_none_match_]() -> Started {
            auto lock = state->fs_guard->lock_for_write(path);
            auto outcome = evaluate_preconditions(*state->space, *state->fs_guard, path, if_match,
                                                  if_none_match);
            if (auto* error = std::get_if<common::SpaceError>(&outcome)) return std::move(*error);
            if (auto* failed = std::get_if<PreconditionFailed>(&outcome)) return std::move(*failed);
            auto writer = state->space->open_write(path);
            if (!writer) return std::move(writer.error());
            return std::shared_ptr<common::FileWriter>(std::move(*writer));
        };
        auto begun = co_await async::run_blocking(std::move(begin));
        if (!begun) co_return std::unexpected(async::blocking_join_error(begun.error()));
        if (auto* error = std::get_if<common::SpaceError>(&*begun))
            co_return std::unexpected(std::move(*error));
        if (auto* failed = std::get_if<PreconditionFailed>(&*begun)) {
            refused_ = std::move(*failed);
            used_ = 0;
            co_return common::SpaceResult<void>{};
        }
        writer_ = std::get<std::shared_ptr<common::FileWriter>>(std::move(*begun));
        hasher_ = std::make_shared<common::Sha256Hasher>();
        hash_strand_.emplace(boost::asio::make_strand(pool->executor()));
        write_strand_.emplace(boost::asio::make_strand(pool->executor()));
        co_return common::SpaceResult<void>{};
    }

    // The hash and write jobs of one piece; each drops its handles (writer,
    // hasher, piece) before it completes, so the sink holds the only ones
    // whenever the request task runs.
    struct InFlight {
        std::shared_ptr<std::string> chunk;
        async::StartedJob<common::SpaceResult<void>> written;
        async::StartedJob<void> hashed;
    };
    using Strand = boost::asio::strand<async::BlockingPool::executor_type>;

    // Waits until the oldest piece in flight is hashed and written and keeps
    // its buffer for reuse; its error spoils the write.
    http::Task<common::SpaceResult<void>> settle_oldest() {
        InFlight& oldest = in_flight_.front();
        auto written = co_await oldest.written.result();
        auto hashed = co_await oldest.hashed.result();
        spares_.push_back(std::move(oldest.chunk));
        in_flight_.pop_front();
        if (!written) co_return std::unexpected(async::blocking_join_error(written.error()));
        if (!hashed) co_return std::unexpected(async::blocking_join_error(hashed.error()));
        co_return std::move(*written);
    }

    // Waits for every piece in flight; the first error wins.
    http::Task<common::SpaceResult<void>> settle() {
        common::SpaceResult<void> outcome;
        while (!in_flight_.empty()) {
            auto settled = co_await settle_oldest();
            if (outcome && !settled) outcome = std::move(settled);
        }
        co_return outcome;
    }

    http::Task<common::SpaceResult<void>> flush() {
        if (!writer_) {
            if (auto started = co_await start(); !started) co_return started;
            if (refused_) co_return common::SpaceResult<void>{};
        }
        if (in_flight_.size() >= kPiecesInFlight) {
            if (auto settled = co_await settle_oldest(); !settled) co_return settled;
        }
        auto chunk = std::move(buffer_);
        chunk->resize(std::exchange(used_, 0));
        auto write = [writer = writer_, chunk]() mutable {
            auto appended = writer->append(*chunk);
            writer.reset();
            chunk.reset();
            return appended;
        };
        auto hash = [hasher = hasher_, chunk]() mutable {
            hasher->update(*chunk);
            hasher.reset();
            chunk.reset();
        };
        auto written = async::start_blocking_on(*write_strand_, std::move(write));
        auto hashed = async::start_blocking_on(*hash_strand_, std::move(hash));
        in_flight_.push_back(InFlight{std::move(chunk), std::move(written), std::move(hashed)});
        co_return common::SpaceResult<void>{};
    }

    StateHandle state_;
    std::string path_;
    std::optional<std::string> if_match_;
    std::optional<std::string> if_none_match_;
    std::shared_ptr<std::string> buffer_;               // the piece being read
    std::size_t used_ = 0;                              // its bytes read so far
    std::vector<std::shared_ptr<std::string>> spares_;  // buffers of pieces written
    std::deque<InFlight> in_flight_;                    // oldest first
    std::optional<Strand> hash_strand_;
    std::optional<Strand> write_strand_;
    std::shared_ptr<common::FileWriter> writer_;
    std::shared_ptr<common::Sha256Hasher> hasher_;
    std::optional<PreconditionFailed> refused_;
};

}  // namespace

http::Task<http::Response> handle_fs_put(StateHandle state, http::Request& request) {
    auto path = path_param(request);
    if (!path) co_return missing_path(request);
    const auto* actor = request.extensions.get<server::auth::Actor>();
    if (!actor) co_return missing_actor();
    const http::Headers& headers = request.headers;

    FileMeta header_meta = file_meta_from_headers(headers, *path);
    auto if_match = precondition_header(headers, "If-Match");
    auto if_none_match = precondition_header(headers, "If-None-Match");
    Attribution who{*actor, client_id_header(headers), source_header(headers)};

    auto write_failed = [](common::SpaceError error) {
        spdlog::error("write failed: {}", error.message());
        return space_error_response(std::move(error));
    };

    BodySink sink(state, *path, std::move(if_match), std::move(if_none_match));
    if (request.body_reader) {
        for (;;) {
            const std::span<char> room = sink.room();
            auto got = co_await request.body_reader->read_into(room);
            if (!got) {
                co_await sink.abandon();
                co_return http::body_error_response(got.error());
            }
            if (*got == 0) break;
            if (auto added = co_await sink.filled(*got); !added) {
                co_await sink.abandon();
                co_return write_failed(std::move(added.error()));
            }
        }
    }

    auto outcome = co_await sink.finish(std::move(header_meta), std::move(who));
    if (auto* failed = std::get_if<PreconditionFailed>(&outcome))
        co_return precondition_failed_response(failed->current);
    if (auto* error = std::get_if<common::SpaceError>(&outcome))
        co_return write_failed(std::move(*error));
    auto& stored = std::get<Stored>(outcome);
    http::Response response;
    set_file_meta_headers(response, stored.meta);
    response.headers.add("Cache-Control", "no-store");
    response.headers.add("ETag", common::etag_for_hash(stored.hash));
    response.body = "OK";
    co_return response;
}

http::Task<http::Response> handle_fs_delete(StateHandle state, http::Request& request) {
    auto path = path_param(request);
    if (!path) co_return missing_path(request);
    const auto* actor = request.extensions.get<server::auth::Actor>();
    if (!actor) co_return missing_actor();
    auto if_match = precondition_header(request.headers, "If-Match");
    Attribution who{*actor, client_id_header(request.headers), source_header(request.headers)};

    using DeleteOutcome = std::variant<std::monostate, PreconditionFailed, common::SpaceError>;
    auto job = [state, path = *path, if_match = std::move(if_match),
                who = std::move(who)]() -> DeleteOutcome {
        auto lock = state->fs_guard->lock_for_write(path);

        auto outcome =
            evaluate_preconditions(*state->space, *state->fs_guard, path, if_match, std::nullopt);
        if (auto* error = std::get_if<common::SpaceError>(&outcome)) return std::move(*error);
        if (auto* failed = std::get_if<PreconditionFailed>(&outcome)) return std::move(*failed);

        auto prior_hash = state->fs_guard->hash_for(*state->space, path);
        auto prior_meta = state->space->get_file_meta(path);
        if (auto deleted = state->space->delete_file(path); !deleted) return deleted.error();
        state->fs_guard->forget(path);
        if (prior_hash) {
            std::optional<std::int64_t> size;
            std::optional<std::int64_t> modified;
            if (prior_meta) {
                size = prior_meta->size;
                modified = prior_meta->lastModified;
            }
            state->fs_guard->record_expected_write_at(path, *prior_hash, who.actor, who.client_id,
                                                      who.source, size, modified,
                                                      state->fs_guard->now());
        }
        notify_saved(*state);
        return std::monostate{};
    };
    auto result = co_await async::run_blocking(std::move(job));
    if (!result) co_return space_error_response(async::blocking_join_error(result.error()));
    if (auto* failed = std::get_if<PreconditionFailed>(&*result))
        co_return precondition_failed_response(failed->current);
    if (auto* error = std::get_if<common::SpaceError>(&*result))
        co_return space_error_response(std::move(*error));
    http::Response response;
    response.body = "OK";
    co_return response;
}

}  // namespace tw::server::handlers::fs
