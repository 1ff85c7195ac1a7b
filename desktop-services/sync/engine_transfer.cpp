// Transfers between the two sides, the server-side reconcile and the
// conflict resolver that keeps both versions.
#include <spdlog/spdlog.h>

#include "desktop-services/sync/engine.hpp"
#include "server-common/revision.hpp"
#include "server-common/space/disk.hpp"
#include "server-common/unicode.hpp"

namespace tw::desktop::sync {

using common::FileMeta;
using common::SpaceError;
using common::space::WritePrecondition;

namespace {

bool is_not_found(const SpaceError& error) { return error.kind() == SpaceError::Kind::NotFound; }

// The local file, or none when there is none; other errors are passed on.
common::SpaceResult<std::optional<common::FileData>> read_if_present(common::SpacePrimitives& space,
                                                                     std::string_view path) {
    auto file = space.read_file(path);
    if (file) return std::optional<common::FileData>(std::move(*file));
    if (is_not_found(file.error())) return std::optional<common::FileData>();
    return std::unexpected(file.error());
}

// Every error, not only NotFound, comes back as none. For the resolver below this means a copy
// whose lookup failed is treated as lacking and is written, so a side that is really failing shows
// up as the error of that write.
std::optional<FileMeta> meta_or_none(common::SpacePrimitives& space, std::string_view path) {
    auto meta = space.get_file_meta(path);
    if (!meta) return std::nullopt;
    return *meta;
}

}  // namespace

// The condition on the upload comes from what the baseline knows of the remote: a known hash must
// still match, a known absence must still hold, and in the remaining case the write is
// unconditional. A refused condition means the remote moved on, and the path goes to
// reconcile_or_resolve instead of being overwritten.
SyncCount SpaceSync::push_local_copy(std::string_view path, Baseline& baseline) {
    auto local = primary->read_file(path);
    if (!local) return std::unexpected(local.error());
    auto known = known_remote_hash(path, baseline);
    if (!known) return std::unexpected(known.error());
    std::optional<WritePrecondition> precondition;
    if (known->kind == RemoteHashState::Kind::Known) {
        precondition = WritePrecondition::if_match(known->hash);
    } else if (known->kind == RemoteHashState::Kind::Absent) {
        precondition = WritePrecondition::if_none_match();
    }
    return write_secondary(path, baseline, *local, precondition, [&]() -> SyncCount {
        spdlog::info("[sync] Remote changed since last sync, resolving conflict: {}", path);
        return reconcile_or_resolve(path, baseline);
    });
}

// Sends content the caller has already read and returns 1 once it is stored and recorded. The
// baseline gets the timestamp and data of that same read, so both describe the bytes that were
// sent and not a later edit. A read-only refusal is parked, a failed precondition is left to
// on_conflict, and other errors are passed on with nothing recorded here.
SyncCount SpaceSync::write_secondary(std::string_view path, Baseline& baseline,
                                     const common::FileData& local,
                                     std::optional<WritePrecondition> precondition,
                                     const std::function<SyncCount()>& on_conflict) {
    auto written = secondary->write_file_conditional(path, local.data, local.meta, precondition);
    if (written) {
        record_written(path, baseline, local.meta.lastModified, *written, local.data);
        return 1;
    }
    switch (written.error().kind()) {
        case SpaceError::Kind::ReadOnly:
            return park_read_only(path, baseline, local.meta.lastModified, written.error());
        case SpaceError::Kind::PreconditionFailed:
            return on_conflict();
        default:
            return std::unexpected(written.error());
    }
}

SyncCount SpaceSync::pull_remote_copy(std::string_view path, Baseline& baseline,
                                      std::int64_t recorded_local_modified) {
    // An unchanged timestamp does not prove unchanged content, so the content is checked before
    // anything is replaced. Without this step a local edit that kept its old time would be
    // overwritten by the pull.
    auto diverged = local_diverged_from_recorded(path, baseline);
    if (!diverged) return std::unexpected(diverged.error());
    if (*diverged) {
        spdlog::info(
            "[sync] Local copy holds an unsynced edit despite an unchanged timestamp, resolving "
            "instead of pulling: {}",
            path);
        return reconcile_or_resolve(path, baseline);
    }
    auto outcome = pull_from_secondary(path, baseline, recorded_local_modified);
    if (!outcome) return std::unexpected(outcome.error());
    // An empty outcome is not an error: the local file changed during the pull, nothing was
    // written, and the path is already queued for another sync. The baseline must stay as it was.
    if (!*outcome) return 0;
    record_pulled(path, baseline, **outcome, true, false);
    return 1;
}

// Replaces the local file only if it stayed the same while the remote was fetched. With
// expected_local_modified set, the file must exist with exactly that time; without it, no local
// file may exist. For example, with 100 expected and 120 found, the result is an empty outcome and
// the path is queued again.
common::SpaceResult<PullOutcome> SpaceSync::pull_from_secondary(
    std::string_view path, Baseline& baseline,
    std::optional<std::int64_t> expected_local_modified) {
    // This read has to come before the remote fetch, so that comparing it with the second read
    // covers the whole time the fetch takes.
    auto first = read_if_present(*primary, path);
    if (!first) return std::unexpected(first.error());
    auto remote = secondary->read_file_with_hash(path);
    if (!remote) return std::unexpected(remote.error());

    // A local text about to be replaced is kept unless it is the merge base.
    if (*first && base_store && common::space::is_merge_eligible(path, (*first)->data.size()) &&
        (*first)->data != remote->data) {
        const std::string local_hash = common::sha256_hex((*first)->data);
        bool is_base = false;
        {
            std::lock_guard lock(baseline.mutex);
            auto base = baseline.snapshot.baseHashes.find(std::string(path));
            is_base = base != baseline.snapshot.baseHashes.end() && base->second == local_hash;
        }
        // Storing the safety copy is best effort: its result is dropped, and a failure does not
        // stop the pull. The mutex is already released here, so it is held for the hash lookup
        // only.
        if (!is_base) (void)base_store->put_safety_copy((*first)->data);
    }

    auto again = read_if_present(*primary, path);
    if (!again) return std::unexpected(again.error());
    // The presence test comes first for a reason: the contents are compared only when both reads
    // agree on whether the file exists, so an empty second read is never dereferenced.
    bool changed =
        first->has_value() != again->has_value() || (*first && (*first)->data != (*again)->data);
    // NotFound passes this check because absence is a valid answer here: it counts as a change
    // when a timestamp was expected, and as the required state when none was.
    auto meta = primary->get_file_meta(path);
    if (!meta && !is_not_found(meta.error())) return std::unexpected(meta.error());
    if (expected_local_modified) {
        changed = changed || !meta || meta->lastModified != *expected_local_modified;
    } else {
        changed = changed || meta.has_value();
    }
    if (changed) {
        spdlog::warn("[sync] Local copy changed mid-pull, not overwriting it: {}", path);
        resync_paths_.append(path);
        return PullOutcome{};
    }

    // The expected write must be registered before the file is touched, so that the guard already
    // knows of it when the write happens.
    announce_pull(path, *remote);
    auto written = primary->write_file(path, remote->data, remote->meta);
    if (!written) return std::unexpected(written.error());
    // The remote data is moved out only now, after write_file has used it. The result carries the
    // metadata of both sides, since the local write may report other values than the remote file
    // has.
    return PullOutcome(PulledFile{std::move(remote->data), *written, remote->meta,
                                  engine::valid_hash(remote->hash)});
}

// Registers the coming local write under the display name held for this path, and does nothing
// when attribution is off or no name is found. If the secondary gave no valid hash, one is
// computed from the data, so the expectation always names the content about to be written.
void SpaceSync::announce_pull(std::string_view path, const common::space::HashedFile& remote) {
    if (!attribution) return;
    auto display_name = attribution->origins->take(path);
    if (!display_name) return;
    const auto given = engine::valid_hash(remote.hash);
    const std::string hash = given ? *given : common::sha256_hex(remote.data);
    server::auth::Actor actor{.full_name = std::move(*display_name), .level = 0};
    attribution->guard->record_expected_write_with_meta(
        path, hash, actor, std::nullopt, std::nullopt, remote.meta.size, remote.meta.lastModified);
}

// Puts the local edit back on a secondary that has deleted the file. Only a successful upload is
// recorded and added to suppressed_deletion_paths_; a parked or deferred attempt leaves that list
// alone.
SyncCount SpaceSync::recreate_over_remote_deletion(std::string_view path, Baseline& baseline) {
    spdlog::info("[sync] File deleted on secondary but modified locally, recreating remotely: {}",
                 path);
    auto local = primary->read_file(path);
    if (!local) return std::unexpected(local.error());
    std::optional<WritePrecondition> precondition;
    {
        std::lock_guard lock(baseline.mutex);
        // The test is on the whole map, not on this path: one recorded hash for any file is enough
        // to demand that the remote file is still absent. With no hashes at all the write goes out
        // unconditionally.
        if (!baseline.snapshot.remoteHashes.empty()) {
            precondition = WritePrecondition::if_none_match();
        }
    }
    auto written = secondary->write_file_conditional(path, local->data, local->meta, precondition);
    if (written) {
        record_written(path, baseline, local->meta.lastModified, *written, local->data);
        suppressed_deletion_paths_.append(path);
        return 1;
    }
    switch (written.error().kind()) {
        case SpaceError::Kind::ReadOnly:
            return park_read_only(path, baseline, local->meta.lastModified, written.error());
        case SpaceError::Kind::PreconditionFailed:
            spdlog::info("[sync] {} reappeared remotely mid-recreate, re-syncing", path);
            // Someone else's new remote file stays untouched and the baseline is not changed; the
            // next sync of this path decides with both versions in view. The returned 1 counts
            // this as activity although nothing was uploaded.
            resync_paths_.append(path);
            return 1;
        default:
            return std::unexpected(written.error());
    }
}

// Tries a three-way merge on the server and falls back to conflict_resolver whenever a piece is
// missing: the base store, server support, an eligible local text, a recorded base or its content.
// The baseline mutex is held only for lookups and updates, not during file access or the server
// call.
SyncCount SpaceSync::reconcile_or_resolve(std::string_view path, Baseline& baseline) {
    auto resolve = [&] { return conflict_resolver(path, baseline, *primary, *secondary); };
    if (!base_store || !reconcile_supported.load()) return resolve();
    auto local = primary->read_file(path);
    if (!local) return is_not_found(local.error()) ? resolve() : std::unexpected(local.error());
    if (!common::space::is_merge_eligible(path, local->data.size())) return resolve();
    std::optional<std::string> base_hash;
    {
        std::lock_guard lock(baseline.mutex);
        auto found = baseline.snapshot.baseHashes.find(std::string(path));
        if (found != baseline.snapshot.baseHashes.end()) base_hash = found->second;
    }
    if (!base_hash) return resolve();
    auto base = base_store->get_base(*base_hash);
    // Base and local text both travel in the request as text, so each must be eligible and valid
    // UTF-8. A base that cannot be loaded ends up here as well, since without it there is no
    // common ancestor to merge from.
    if (!base || !common::space::is_merge_eligible(path, base->size()) ||
        !common::unicode::is_valid_utf8(*base) || !common::unicode::is_valid_utf8(local->data)) {
        return resolve();
    }

    common::ReconcileRequest request{*base_hash, *base, common::sha256_hex(local->data),
                                     local->data, std::string("sync")};
    auto answer = secondary->reconcile(path, request);
    if (!answer) return resolve();
    // An error and an empty answer differ in reach. An error sends just this path to the resolver,
    // while an empty answer also clears reconcile_supported, so later calls skip the request while
    // the flag stays false.
    if (!*answer) {
        reconcile_supported.exchange(false);
        return resolve();
    }
    const common::ReconcileResponse& response = **answer;
    if (response.status == common::ReconcileStatus::Retry) {
        resync_paths_.append(path);
        return 1;
    }
    const bool conflicted = response.status == common::ReconcileStatus::Conflicted;
    // The server call takes time, so the file is read again before the merged text may replace it.
    // A file that has vanished meanwhile is treated like an edited one and is not recreated.
    auto again = read_if_present(*primary, path);
    if (!again) return std::unexpected(again.error());
    if (!*again || (*again)->data != request.proposedText) {
        // Edited while the server merged: the edit stays and the text that
        // was sent becomes the base of the next attempt.
        (void)base_store->put_base(request.proposedText);
        {
            std::lock_guard lock(baseline.mutex);
            baseline.snapshot.baseHashes[std::string(path)] = request.proposedHash;
        }
        resync_paths_.append(path);
    } else {
        const common::FileData& current = **again;
        // The local text is kept only if it would otherwise be lost. With base "a", local "b" and
        // merged "b c" it equals neither and is stored; if the server returns "b" unchanged, no
        // copy is made.
        if (current.data != *base && current.data != response.text) {
            (void)base_store->put_safety_copy(current.data);
        }
        // Creation time, content type and permissions stay local, while time and size come from
        // the server's revision. Both halves of the baseline pair are set to that revision time
        // below, for example {5000, 5000}, which relies on the local file being given the same
        // time.
        FileMeta meta{
            std::string(path),        current.meta.created,   response.revision.lastModified,
            current.meta.contentType, response.revision.size, current.meta.perm};
        auto written = primary->write_file(path, response.text, meta);
        if (!written) return std::unexpected(written.error());
        auto stored = base_store->put_base(response.text);
        // A revision hash that is not a hash names nothing: the base is then
        // recorded under the hash of what was stored, the remote's as unknown.
        const auto revision_hash = engine::valid_hash(response.revision.hash);
        std::lock_guard lock(baseline.mutex);
        auto& snapshot = baseline.snapshot;
        const std::string key(path);
        snapshot.files[key] = {response.revision.lastModified, response.revision.lastModified};
        engine::record_write_hash(snapshot, path, revision_hash);
        if (revision_hash) {
            snapshot.baseHashes[key] = *revision_hash;
        } else if (stored) {
            snapshot.baseHashes[key] = *stored;
        } else {
            // With neither a valid revision hash nor a stored text, the old base must go, because
            // it no longer is the common ancestor. The next conflict on this path then finds no
            // base and goes to the resolver.
            snapshot.baseHashes.erase(key);
        }
    }
    // Reached from both branches, so a conflict the server reported is listed even when a newer
    // local edit kept the merged text from being written.
    if (conflicted) conflict_paths_.append(path);
    return 1;
}

namespace engine {

namespace {

// Writes the conflict copy on the secondary and records its hash.
common::SpaceResult<FileMeta> copy_to_secondary(
    std::string_view name, std::string_view content, Baseline& baseline,
    common::space::ConditionalSpacePrimitives& secondary) {
    spdlog::info("[sync] Creating conflict copy on secondary: {}", name);
    auto written = secondary.write_file_conditional(name, content, std::nullopt, std::nullopt);
    if (!written) return std::unexpected(written.error());
    // Only the hash is recorded here. The timestamp pair for the copy needs both sides and is set
    // by the caller once each has its metadata.
    std::lock_guard lock(baseline.mutex);
    record_write_hash(baseline.snapshot, name, valid_hash(written->hash));
    return written->meta;
}

}  // namespace

// The local version keeps the path and the remote version moves to a conflict copy present on both
// sides. The copies are written before the upload, so the remote text is stored elsewhere before
// it is replaced. The result counts writes: 3 when both sides lacked the copy and the upload
// succeeded, 0 when the contents were already equal.
SyncCount primary_conflict_resolver_with_base(std::string_view path, Baseline& baseline,
                                              common::SpacePrimitives& primary,
                                              common::space::ConditionalSpacePrimitives& secondary,
                                              const BaseStore* base_store) {
    spdlog::info("[sync] Starting conflict resolution for: {}", path);
    auto local = primary.read_file(path);
    if (!local) return std::unexpected(local.error());
    auto remote = secondary.read_file_with_hash(path);
    if (!remote) return std::unexpected(remote.error());
    const std::optional<std::string> remote_hash = valid_hash(remote->hash);
    const std::string key(path);
    if (local->data == remote->data) {
        spdlog::info("[sync] Files are identical, no conflict: {}", path);
        std::lock_guard lock(baseline.mutex);
        baseline.snapshot.files[key] = {local->meta.lastModified, remote->meta.lastModified};
        record_pull_hash(baseline.snapshot, path, remote_hash);
        capture_base_into(base_store, baseline.snapshot, path, local->data);
        return 0;
    }

    const std::string copy = make_conflict_name(path, remote->data);
    std::optional<FileMeta> on_primary = meta_or_none(primary, copy);
    std::optional<FileMeta> on_secondary = meta_or_none(secondary, copy);
    // One operation per side that lacked the copy.
    std::int32_t count = 0;
    if (on_primary && on_secondary) {
        spdlog::info("[sync] Conflict copy already exists, skipping: {}", copy);
    }
    if (!on_primary) {
        spdlog::info("[sync] Creating conflict copy on primary: {}", copy);
        auto written = primary.write_file(copy, remote->data, std::nullopt);
        if (!written) return std::unexpected(written.error());
        on_primary = *written;
        ++count;
    }
    if (!on_secondary) {
        auto written = copy_to_secondary(copy, remote->data, baseline, secondary);
        if (!written) return std::unexpected(written.error());
        on_secondary = *written;
        ++count;
    }
    {
        std::lock_guard lock(baseline.mutex);
        baseline.snapshot.files[copy] = {on_primary->lastModified, on_secondary->lastModified};
    }

    auto again = read_if_present(primary, path);
    if (!again) return std::unexpected(again.error());
    // With the local file edited or gone, uploading the earlier read would publish outdated text.
    // Dropping the timestamp pair leaves the path without a synced state, while the copies made so
    // far stay and are counted.
    if (!*again || (*again)->data != local->data) {
        spdlog::info("[sync] Local copy changed during conflict resolution, deferring: {}", path);
        std::lock_guard lock(baseline.mutex);
        baseline.snapshot.files.erase(key);
        return count;
    }
    std::optional<WritePrecondition> precondition;
    // The condition ties the upload to the very version saved in the conflict copy. A newer remote
    // version has no copy yet and must not be replaced. Without a valid hash there is nothing to
    // compare, and the upload is unconditional.
    if (remote_hash) precondition = WritePrecondition::if_match(*remote_hash);
    auto uploaded = secondary.write_file_conditional(path, local->data, std::nullopt, precondition);
    if (!uploaded) {
        if (uploaded.error().kind() != SpaceError::Kind::PreconditionFailed) {
            return std::unexpected(uploaded.error());
        }
        spdlog::info("[sync] Remote changed during conflict resolution, deferring: {}", path);
        std::lock_guard lock(baseline.mutex);
        baseline.snapshot.files.erase(key);
        // The recorded hash is dropped too, unlike in the deferral above, because the refused
        // precondition has shown that the remote content is no longer the one read here.
        baseline.snapshot.remoteHashes.erase(key);
        return count;
    }
    std::lock_guard lock(baseline.mutex);
    baseline.snapshot.files[key] = {local->meta.lastModified, uploaded->meta.lastModified};
    record_write_hash(baseline.snapshot, path, valid_hash(uploaded->hash));
    capture_base_into(base_store, baseline.snapshot, path, local->data);
    return count + 1;
}

SpaceSync::ConflictResolver resolver_with_base(std::shared_ptr<BaseStore> base_store) {
    // The closure owns a share of the store, so the raw pointer handed to each call stays valid
    // for as long as the resolver exists.
    return [base_store = std::move(base_store)](
               std::string_view path, Baseline& baseline, common::SpacePrimitives& primary,
               common::space::ConditionalSpacePrimitives& secondary) {
        return primary_conflict_resolver_with_base(path, baseline, primary, secondary,
                                                   base_store.get());
    };
}

}  // namespace engine

}  // namespace tw::desktop::sync
