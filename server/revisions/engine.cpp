/*
 * Turns file changes of a space into git commits and, where sync settings exist, exchanges them
 * with a remote. Watcher events put each path with its author into a pending map; a timer thread
 * takes the map after a quiet time or a maximum age, commits it in groups by author and may then
 * start a sync run. A slower sweep commits what no event reported. EngineInner holds the shared
 * state and the work of both threads; RevisionEngine starts and ends them and answers requests.
 * commit_mutex_ serialises commits, sync runs and conflict work; the write gate and state_mutex_
 * are taken after it.
 */
#include "server/revisions/engine.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "server-common/ascii.hpp"
#include "server-common/revision.hpp"
#include "server-common/space/disk.hpp"
#include "server-common/unicode.hpp"
#include "server/async/blocking.hpp"
#include "server/fs_guard.hpp"
#include "server/revisions/engine_inner.hpp"
#include "server/revisions/keys.hpp"
#include "server/revisions/read.hpp"
#include "server/revisions/store.hpp"

namespace tw::server::revisions {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;

namespace {

// How long the event thread waits for an event before it looks at the stop
// flag again: after the engine is dropped the thread ends within this time
// even while the watcher's channel stays open.
constexpr auto kEventWait = std::chrono::seconds(1);

constexpr std::string_view kSourceConflictResolution = "git-conflict-resolution";

// Visitor for the states of a sync, with one overload per state. Every object has "state"; which
// other keys follow depends on its value.
struct SyncStateJson {
    nlohmann::ordered_json operator()(const SyncIdle&) const { return {{"state", "idle"}}; }
    nlohmann::ordered_json operator()(const SyncRunning&) const { return {{"state", "syncing"}}; }
    nlohmann::ordered_json operator()(const SyncConflicted& s) const {
        nlohmann::ordered_json out;
        out["state"] = "conflicted";
        out["paths"] = s.paths;
        return out;
    }
    nlohmann::ordered_json operator()(const SyncPaused& s) const {
        nlohmann::ordered_json out;
        out["state"] = "paused";
        out["reason"] = s.reason;
        return out;
    }
    nlohmann::ordered_json operator()(const SyncFailed& s) const {
        nlohmann::ordered_json out;
        out["state"] = "error";
        out["kind"] = s.kind;
        // The key is left out for an empty message. describe_sync_error gives a text for the kind
        // Other alone, so the other kinds show up by "kind" only.
        if (!s.message.empty()) out["message"] = s.message;
        return out;
    }
};

// An unknown number stays in the JSON as null instead of losing its key, so a reader can tell "not
// known" from 0.
nlohmann::ordered_json optional_number(const std::optional<std::uint64_t>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// The name in lower case with every white-space character replaced by one
// "-", at the author e-mail domain.
std::string synthesized_email(std::string_view name) {
    // Lowering comes first because it can change the byte length; all offsets below refer to the
    // lowered text.
    const std::string lower = common::unicode::to_lower(name);
    std::string local;
    local.reserve(lower.size());
    std::size_t pos = 0;
    while (pos < lower.size()) {
        const std::size_t start = pos;
        // next_code_point moves `pos` behind the character, so start..pos are its bytes and
        // multi-byte letters are copied whole. "Space Admin" gives "space-admin"; two blanks in a
        // row give two dashes.
        const char32_t c = common::unicode::next_code_point(lower, pos);
        if (common::unicode::is_white_space(c)) {
            local += '-';
        } else {
            local.append(lower, start, pos - start);
        }
    }
    return fmt::format("{}@{}", local, kAuthorEmailDomain);
}

// The result is broadcast and shown in the status, so its text comes from describe_sync_error,
// which redacts it, and not from the raw error.
SyncFailed failed_state(const sync::SyncError& error) {
    auto [kind, message] = engine::describe_sync_error(error);
    return SyncFailed{std::move(kind), std::move(message)};
}

std::string debug_path(const fs::path& path) { return common::ascii::debug_quoted(path.string()); }

// The rest of `span` after `since`, zero once it has passed.
nanoseconds rest(nanoseconds span, EngineState::TimePoint since, EngineState::TimePoint now) {
    // With a span of 10 s, a change 4 s ago leaves 6 s and one 12 s ago leaves zero rather than
    // minus 2 s, so the callers can take a plain minimum.
    const auto left = span - (now - since);
    return left > nanoseconds::zero() ? left : nanoseconds::zero();
}

// The SHA-256 of a regular file's bytes; nullopt when it cannot be read.
std::optional<std::string> file_hash(const fs::path& path) {
    std::error_code ec;
    // The error_code form turns a vanished file into "no hash" instead of an exception;
    // resolve_conflict relies on this after a deletion.
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return common::sha256_hex(bytes);
}

// Linux accepts at most 15 bytes here and refuses a longer name. The result is ignored: a thread
// without its name works just the same.
void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// The last handle of an engine: its release joins the timer loop and runs
// git, so it never runs on an I/O worker of the runtime; there it moves to
// the runtime's blocking pool.
void release_engine(RevisionEngine* engine) {
    if (auto* pool = async::worker_blocking_pool()) {
        // The shared_ptr has already given the engine up, so the posted task is its sole owner and
        // captures the raw pointer.
        boost::asio::post(pool->executor(), [engine] { delete engine; });
        return;
    }
    delete engine;
}

}  // namespace

nlohmann::ordered_json sync_state_to_json(const SyncState& state) {
    return std::visit(SyncStateJson{}, state);
}

// ---------------------------------------------------------------------------
// Free functions of the module.

namespace engine {

nlohmann::ordered_json to_json(const SyncSnapshot& snapshot) {
    nlohmann::ordered_json out;
    out["sync"] = sync_state_to_json(snapshot.sync);
    out["lastAttempt"] = optional_number(snapshot.last_attempt);
    out["lastSuccess"] = optional_number(snapshot.last_success);
    out["version"] = snapshot.version;
    out["enabled"] = snapshot.enabled;
    out["paused"] = snapshot.paused;
    out["pending"] = optional_number(snapshot.pending);
    out["incoming"] = optional_number(snapshot.incoming);
    out["dirty"] = snapshot.dirty;
    return out;
}

// Takes the best name the event offers: the display name, else the part of the e-mail before "@",
// else an unnamed user. An e-mail whose first part is "kim" gives the name "kim" and is kept whole
// as the e-mail; one that starts with "@" has no usable name and gives the unnamed user.
Attribution attribution_for(const std::optional<EventOrigin>& origin) {
    // A change without an origin, or from anything but a user, counts as made outside the
    // application.
    if (!origin || origin->kind != EventOriginKind::User) return Attribution::external();
    if (origin->displayName) return Attribution::user(*origin->displayName, origin->email);
    if (origin->email) {
        std::string_view email = *origin->email;
        const auto at = email.find('@');
        const std::string_view local =
            common::unicode::trim_white_space(email.substr(0, at));  // npos: the whole text
        if (!local.empty()) return Attribution::user(std::string(local), origin->email);
    }
    return Attribution::unnamed_user();
}

// nullopt means the listing failed, which differs from an empty space. A rescan then records
// nothing, and a start goes without an initial snapshot and lets recover_at_start sweep instead.
std::optional<std::vector<std::string>> list_all_paths(const fs::path& folder) {
    // A listing only: cleaning up after crashed writers is the served
    // storage's business.
    common::space::DiskSpaceOptions options;
    options.remove_stale_writes = false;
    auto space = common::space::DiskSpacePrimitives::create(folder, "", options);
    if (!space) {
        spdlog::warn("History space listing failed: {}", space.error().message());
        return std::nullopt;
    }
    auto files = (*space)->fetch_file_list();
    if (!files) {
        spdlog::warn("History space listing failed: {}", files.error().message());
        return std::nullopt;
    }
    std::vector<std::string> names;
    names.reserve(files->size());
    for (auto& file : *files) names.push_back(std::move(file.name));
    return names;
}

// How long the timer may sleep: the shortest of what remains until the sweep, the quiet time, the
// maximum age and the next sync. With a quiet time of 10 s and the last change 3 s ago, 7 s
// remain; if the first change is 55 s old and the maximum age 60 s, the answer is 5 s. The maximum
// age is what gets a space committed that is edited without pause.
nanoseconds next_deadline(const EngineState& state, nanoseconds quiet, nanoseconds max_age,
                          nanoseconds sweep, std::optional<nanoseconds> sync_remainder,
                          EngineState::TimePoint now) {
    nanoseconds d = rest(sweep, state.last_sweep, now);
    // Both times are set and cleared together under state_mutex_; without them no batch is waiting
    // and only the sweep and the sync count.
    if (state.first_change && state.last_change) {
        d = std::min(
            {d, rest(quiet, *state.last_change, now), rest(max_age, *state.first_change, now)});
    }
    if (sync_remainder && *sync_remainder < d) d = *sync_remainder;
    // At least a millisecond, so a deadline that has just passed costs a short sleep and the timer
    // does not spin.
    return std::max<nanoseconds>(d, std::chrono::milliseconds(1));
}

std::uint64_t now_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, which would wrap to a huge number in the
    // unsigned result.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::pair<std::string, std::string> describe_sync_error(const sync::SyncError& error) {
    if (error.kind() == sync::SyncError::Kind::Other) {
        // The kind Other carries free text, such as git output that may quote the remote's URL
        // together with its login.
        return {"Other", redact_credentials(error.text())};
    }
    // The debug form of every kind but Other is its name.
    return {error.debug(), ""};
}

std::string redact_credentials(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (;;) {
        const auto scheme = text.find("://");
        if (scheme == std::string_view::npos) {
            out.append(text);
            return out;
        }
        out.append(text.substr(0, scheme + 3));
        text.remove_prefix(scheme + 3);
        std::size_t end = 0;
        while (end < text.size()) {
            const char c = text[end];
            // The login can only stand before the first of these characters or before white space.
            // Stopping here keeps an "@" in the path, or in a later word of the message, from
            // being taken for its end.
            if (c == '/' || c == '?' || c == '#') break;
            std::size_t next = end;
            if (common::unicode::is_white_space(common::unicode::next_code_point(text, next)))
                break;
            end = next;
        }
        const std::string_view host = text.substr(0, end);
        // The last "@" counts: in "user:p@w@host" the first one belongs to the password, and
        // cutting there would leave "w" readable.
        const auto at = host.rfind('@');
        if (at == std::string_view::npos) {
            out.append(host);
        } else {
            out.append("[redacted]");
            out.append(host.substr(at));
        }
        // The text now starts at the character that ended the host part, so the loop goes on to
        // the next URL of the same message.
        text.remove_prefix(end);
    }
}

// Keeps log lines short: five texts a to e give "a, b, c, +2 more", three or fewer are listed in
// full.
std::string sample(const std::vector<std::string>& texts) {
    std::string joined;
    const std::size_t shown = std::min<std::size_t>(texts.size(), 3);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) joined += ", ";
        joined += texts[i];
    }
    if (texts.size() > 3) return fmt::format("{}, +{} more", joined, texts.size() - 3);
    return joined;
}

// The waiting time doubles with each failure in a row: 1 gives 120 s, 2 gives 240 s, 5 gives 1920
// s, and from 6 on it stays at one hour.
std::chrono::seconds backoff(std::uint32_t failures) {
    // The cap keeps the shift small however high the failure count grows. At 6 the product is 3840
    // s, which the next line cuts to 3600 s.
    const std::uint32_t exponent = std::min<std::uint32_t>(failures, 6);
    const auto seconds = std::min<std::int64_t>(std::int64_t{60} << exponent, 3600);
    return std::chrono::seconds(seconds);
}

}  // namespace engine

// ---------------------------------------------------------------------------
// EngineInner: recording and committing.

EngineInner::EngineInner(std::shared_ptr<RevisionStore> store, std::shared_ptr<FsGuard> guard,
                         std::optional<SyncSettings> settings,
                         std::optional<std::vector<std::string>> initial_paths,
                         SyncState initial_state)
    : store_(std::move(store)),
      guard_(std::move(guard)),
      settings_(std::move(settings)),
      auto_commit_(store_->managed()),
      initial_paths_(std::move(initial_paths)),
      current_(initial_state),
      last_broadcast_(initial_state),
      sync_states_(std::in_place, kSyncStateCapacity),
      paused_(settings_ && settings_->paused) {
    // The first periodic sweep is due one full interval after the start; the sweep for changes
    // made before that is run by recover_at_start.
    state_.last_sweep = now();
}

// All waiting times are measured on the guard's clock, so the guard handed to start_internal also
// decides the time the engine sees.
EngineInner::TimePoint EngineInner::now() const { return guard_->now(); }

// Puts a path into the waiting batch. With `replace` the newest author wins, as for watcher
// events; without it a path that already waits keeps its author, as for rescans, which do not know
// who made the change.
void EngineInner::record(std::string_view path, Attribution who, bool replace) {
    if (!auto_commit_) return;
    bool was_empty = false;
    {
        std::lock_guard lock(state_mutex_);
        const auto now = this->now();
        // first_change is set once per batch and starts the maximum age, while last_change moves
        // with every record and restarts the quiet time.
        if (!state_.first_change) {
            state_.first_change = now;
            was_empty = true;
        }
        state_.last_change = now;
        if (replace) {
            state_.pending.insert_or_assign(std::string(path), std::move(who));
        } else {
            state_.pending.try_emplace(std::string(path), std::move(who));
        }
    }
    // Only the first change of a batch can bring the deadline forward, so only it wakes the timer.
    // Later ones move the quiet time back, which the timer sees when it next wakes and computes
    // anew.
    if (was_empty) wake_.notify_all();
}

void EngineInner::on_event(FsEvent event) {
    // A Resync names no single file: what changed is unknown, so the whole space is recorded.
    if (event.action == FsAction::Resync) {
        rescan_as_external();
        return;
    }
    record(event.name, engine::attribution_for(event.origin), true);
    notify_file_saved();
}

void EngineInner::notify_file_saved() {
    // Only a sync could act on an unfinished merge; ask git about one only
    // when a request would be taken.
    if (settings_ && !paused_.load() && !running_.load()) {
        if (auto root = store_->repo_root(); root && store::merge_in_progress(*root)) {
            request_sync();
        }
    }
    raise_version();
    // The commit that follows a change can make the stored count of unsent commits wrong. Clearing
    // the flag makes the next sync_snapshot store fresh counts and raise the version even if the
    // numbers look the same.
    pending_known_.store(false);
}

// Records every listed path, since nothing tells which events were missed. After a failed listing
// nothing is recorded, and the changes are left to the sweep.
void EngineInner::rescan_as_external() {
    auto paths = engine::list_all_paths(store_->root());
    if (!paths) return;
    for (const auto& path : *paths) record(path, Attribution::external(), false);
}

// The result says whether a commit was made; the timer starts a sync only then. Code that already
// holds commit_mutex_, such as sync_now, calls commit_locked instead.
bool EngineInner::commit_now() {
    if (!auto_commit_) return false;
    std::lock_guard commit(commit_mutex_);
    return commit_locked();
}

// Needs commit_mutex_ held and takes the write gate itself, so the caller must not hold the gate.
// The gate is kept until all groups are committed.
bool EngineInner::commit_locked() {
    std::unique_lock<WriteGate> gate(guard_->write_gate());
    // The snapshot goes first, so the history starts with the space as found and the users'
    // changes come after it.
    bool committed = ensure_initial_snapshot_locked();

    std::map<std::string, Attribution> taken;
    {
        std::lock_guard lock(state_mutex_);
        // Swapping the map out under the lock lets events go on during the commit: they fill an
        // empty map and start a batch with times of its own.
        taken.swap(state_.pending);
        state_.first_change.reset();
        state_.last_change.reset();
    }
    if (taken.empty()) return committed;

    // The map is ordered by path bytes, so each group's paths come sorted.
    std::map<Attribution, std::vector<std::string>> groups;
    // A commit has one author, so each author gets a commit. If one person changed a.md and c.md
    // and another b.md, two commits are made, one with two paths and one with one.
    for (auto& [path, who] : taken) groups[who].push_back(path);

    for (auto& [who, paths] : groups) {
        const AuthorIdentity author = identity_for(who);
        auto result = store_->commit_batch_auto(author.name, author.email, paths);
        if (result) {
            // A result without a value is no failure: the store had nothing to commit for these
            // paths.
            if (result->has_value()) committed = true;
            warned_.store(false);
            continue;
        }
        // A group that keeps failing is tried again after every quiet time. The flag limits the
        // log to the first failure until a commit succeeds.
        if (!warned_.exchange(true))
            spdlog::warn("History auto-commit skipped: {}", result.error());
        // Nothing is lost: the group waits for the next quiet time. A path
        // recorded meanwhile keeps its newer author.
        {
            std::lock_guard lock(state_mutex_);
            const auto now = this->now();
            // An event recorded during the commit may have started a new batch already; its
            // earlier time is kept so that the maximum age still counts from there.
            if (!state_.first_change) state_.first_change = now;
            state_.last_change = now;
            for (const auto& path : paths) state_.pending.try_emplace(path, who);
        }
        wake_.notify_all();
    }
    return committed;
}

// Gives the name and e-mail for a commit. A user without an e-mail gets one built from the name,
// so the result has both fields in every case.
AuthorIdentity EngineInner::identity_for(const Attribution& who) const {
    switch (who.kind) {
        case Attribution::Kind::User:
            return {who.name, who.email ? *who.email : synthesized_email(who.name)};
        case Attribution::Kind::External:
            return {"External", synthesized_email("External")};
        case Attribution::Kind::App:
        case Attribution::Kind::UnnamedUser:
            break;
    }
    // The application itself and users without a name share the committer's identity.
    return {std::string(kCommitterName), synthesized_email(kCommitterName)};
}

// Called as the first act of the timer thread, so a new space gets its snapshot without waiting
// for a change.
void EngineInner::ensure_initial_snapshot() {
    if (!auto_commit_) return;
    std::lock_guard commit(commit_mutex_);
    ensure_initial_snapshot_locked();
}

// Needs commit_mutex_ held, which guards snapshot_done_ and initial_paths_. True only when this
// call made the commit; once the snapshot is settled, later calls return at once.
bool EngineInner::ensure_initial_snapshot_locked() {
    if (snapshot_done_) return false;
    // No list means there is nothing to take: the repository had a HEAD at the start, or the
    // listing failed.
    if (!initial_paths_) {
        snapshot_done_ = true;
        return false;
    }
    std::vector<std::string> kept;
    for (const auto& path : *initial_paths_) {
        std::error_code ec;
        // The list dates from the start of the engine, so files deleted since then are dropped
        // before it is committed.
        if (fs::exists(store_->root() / path, ec)) kept.push_back(path);
    }
    if (kept.empty()) {
        snapshot_done_ = true;
        initial_paths_.reset();
        return false;
    }
    const AuthorIdentity author = identity_for(Attribution::app());
    auto result = store_->commit_batch(author.name, author.email, "Initial space snapshot", kept);
    // Both members stay as they are, so the next call, at the latest before the next batch, tries
    // the same list again.
    if (!result) {
        spdlog::warn("History initial snapshot failed, will retry: {}", result.error());
        return false;
    }
    snapshot_done_ = true;
    initial_paths_.reset();
    return result->has_value();
}

// Undoes a write that was cut short, then commits what changed while no engine ran. start_internal
// calls it before either thread exists.
void EngineInner::recover_at_start() {
    if (!auto_commit_) return;
    {
        std::lock_guard commit(commit_mutex_);
        if (auto repo = store_->repo_root()) store::recover_interrupted_write(*repo);
        // Without HEAD the initial snapshot takes every file.
        if (initial_paths_) return;
    }
    // The block above has released commit_mutex_ by now; sweep() takes it itself.
    sweep();
}

// Catches changes that no event reported by asking git what is uncommitted. True only when a
// commit was made; each failure is logged and left to the next sweep.
bool EngineInner::sweep() {
    if (!auto_commit_) return false;
    std::lock_guard commit(commit_mutex_);
    auto files = read::uncommitted_files(*store_);
    if (!files) {
        spdlog::warn("History sweep could not inspect the space: {}", files.error());
        return false;
    }
    // An embedded repository shows as its folder ("sub/"); the history
    // leaves it out, so it is no change to commit.
    std::erase_if(*files, [](const read::LogFile& file) { return file.path.ends_with('/'); });
    if (files->empty()) return false;
    {
        std::lock_guard lock(state_mutex_);
        // Waiting changes have known authors, and commit_all below would put them all under
        // External. The batch goes first and the next sweep looks again.
        if (!state_.pending.empty()) return false;
    }
    std::vector<std::string> paths;
    paths.reserve(files->size());
    for (const auto& file : *files) paths.push_back(file.path);
    spdlog::warn(
        "History sweep found {} uncommitted change(s) the watcher never reported ({}); committing",
        files->size(), engine::sample(paths));
    const AuthorIdentity author = identity_for(Attribution::external());
    // commit_all takes everything uncommitted; the paths collected above serve only the log
    // message.
    auto result = store_->commit_all(author.name, author.email, "Periodic sweep");
    if (!result) {
        spdlog::warn("History sweep commit failed: {}", result.error());
        return false;
    }
    return result->has_value();
}

// ---------------------------------------------------------------------------
// EngineInner: sync state, status and sync runs.

void EngineInner::raise_version() { version_.fetch_add(1); }

std::uint64_t EngineInner::status_version() const { return version_.load(); }

// Sets the current state, raises the version and, when the state differs from the last one sent,
// broadcasts it and wakes the timer. The caller must not hold any of the mutexes taken here,
// state_mutex_ included.
void EngineInner::set_sync_state(SyncState state) {
    {
        std::lock_guard lock(current_mutex_);
        current_ = state;
    }
    raise_version();
    {
        std::lock_guard lock(broadcast_mutex_);
        // Subscribers hear changes only. The version is raised before this check, so a status
        // reader still notices a repeated state.
        if (last_broadcast_ == state) return;
        last_broadcast_ = state;
    }
    {
        std::lock_guard lock(sender_mutex_);
        if (sync_states_) sync_states_->send(std::move(state));
    }
    // The sync interval depends on the last announced state.
    { std::lock_guard lock(state_mutex_); }
    // The timer reads its conditions and goes to sleep under state_mutex_. Having passed through
    // that mutex after storing the new state, this call finds the timer either asleep or still to
    // read the state, so the wake-up cannot fall between the two.
    wake_.notify_all();
}

// Changes only what the status shows. Subscribers and sync_interval go on with the last broadcast
// state, so a run in progress neither causes a message nor changes the interval.
void EngineInner::set_sync_state_silent(SyncState state) {
    {
        std::lock_guard lock(current_mutex_);
        current_ = std::move(state);
    }
    raise_version();
}

SyncState EngineInner::sync_state() const {
    std::lock_guard lock(current_mutex_);
    return current_;
}

SyncState EngineInner::last_broadcast_sync_state() const {
    std::lock_guard lock(broadcast_mutex_);
    return last_broadcast_;
}

async::BroadcastReceiver<SyncState> EngineInner::subscribe_sync_states() {
    std::lock_guard lock(sender_mutex_);
    if (!sync_states_) {
        // A closed engine: a receiver that reports Closed at once.
        async::BroadcastChannel<SyncState> closed(kSyncStateCapacity);
        // The channel ends with this function, which leaves the returned receiver without a
        // sender.
        return closed.subscribe();
    }
    return sync_states_->subscribe();
}

void EngineInner::close_sync_states() {
    std::lock_guard lock(sender_mutex_);
    sync_states_.reset();
}

// Asks the timer for a run without waiting for it. Without settings, while paused or while a run
// is going on, the request is dropped and not remembered.
void EngineInner::request_sync() {
    if (!settings_ || paused_.load() || running_.load()) return;
    requested_.store(true);
    wake_.notify_all();
}

void EngineInner::wake() {
    { std::lock_guard lock(state_mutex_); }
    wake_.notify_all();
}

// One full sync run: commit local changes, finish an open merge if possible, then exchange with
// the remote. Idle is also the answer when no run takes place: unmanaged, no settings, no
// repository, another run going on, or paused. Each failure raises failures_, which lengthens the
// backoff; an exchange that ends clean or in conflicts resets it.
sync::SyncResult<sync::TickOutcome> EngineInner::sync_now(bool allow_unrelated_histories) {
    if (!auto_commit_ || !settings_) return sync::Idle{};
    const auto root = store_->repo_root();
    if (!root) return sync::Idle{};
    bool idle = false;
    // A second caller leaves here at once; without this it would wait for commit_mutex_ and then
    // sync a second time.
    if (!running_.compare_exchange_strong(idle, true)) return sync::Idle{};
    struct Running {
        std::atomic<bool>& flag;
        // Clears the flag on every way out, so an early return cannot block all later runs.
        ~Running() { flag.store(false); }
    } running{running_};
    std::lock_guard commit(commit_mutex_);

    // Checked again because the pause may have been set while this thread waited for the mutex.
    if (paused_.load()) return sync::Idle{};
    requested_.store(false);
    {
        std::lock_guard lock(telemetry_mutex_);
        telemetry_.last_attempt = engine::now_millis();
    }
    raise_version();
    {
        std::lock_guard lock(attempt_mutex_);
        // Stamped before anything can fail: the backoff after a failed key check counts from here.
        last_attempt_ = now();
    }

    auto env = keys::checked_envs_for_mode(settings_->folder, settings_->managed_key,
                                           settings_->connection, *root);
    if (!env) {
        // Settings or keys that cannot be used count as a failed run, so the timer backs off
        // instead of trying at every turn.
        failures_.fetch_add(1);
        set_sync_state(failed_state(env.error()));
        return std::unexpected(env.error());
    }

    commit_locked();  // local changes go into the history before the remote is touched
    {
        std::lock_guard lock(attempt_mutex_);
        last_attempt_ = now();  // the interval counts from the end of the commit
    }
    set_sync_state_silent(SyncRunning{});

    sync::SyncResult<conflicts::MergeCompletion> completion;
    {
        std::unique_lock<WriteGate> gate(guard_->write_gate());
        // The gate is held just for the merge commit and released before tick_guarded, which gets
        // the guard itself.
        completion = complete_merge_locked(*root);
    }
    if (completion && completion->kind == conflicts::MergeCompletion::Kind::Blocked) {
        auto paths = sync::unmerged_paths(*root);
        set_sync_state(SyncConflicted{paths});
        return sync::Conflicted{std::move(paths)};
    }
    // An open merge, whether its completion failed or entries are still unmerged, ends the run
    // before the remote is touched.
    if (store::merge_in_progress(*root)) {
        auto paths = sync::unmerged_paths(*root);
        set_sync_state(SyncConflicted{paths});
        return sync::Conflicted{std::move(paths)};
    }

    const sync::RemoteSettings remote{settings_->folder, settings_->connection,
                                      settings_->managed_key};
    auto outcome = sync::tick_guarded(*root, *env, allow_unrelated_histories, guard_.get(), remote);
    if (!outcome) {
        failures_.fetch_add(1);
        spdlog::warn("Git sync failed for {}: {}", debug_path(*root), outcome.error().debug());
        set_sync_state(failed_state(outcome.error()));
        return outcome;
    }
    if (const auto* conflicted = std::get_if<sync::Conflicted>(&*outcome)) {
        // Conflicts mean that the exchange itself worked, so the backoff ends although the state
        // is not idle.
        failures_.store(0);
        set_sync_state(SyncConflicted{conflicted->paths});
        return outcome;
    }
    {
        std::lock_guard lock(telemetry_mutex_);
        telemetry_.last_success = engine::now_millis();
        // After a successful exchange nothing is left to send or fetch, so both counts are known
        // to be 0 without asking git.
        telemetry_.pending = 0;
        telemetry_.incoming = 0;
        pending_known_.store(true);
    }
    failures_.store(0);
    // Must be read before set_sync_state, which overwrites the last broadcast state. If it was
    // idle already, that call sends nothing and the block below sends the message.
    const bool was_idle = std::holds_alternative<SyncIdle>(last_broadcast_sync_state());
    set_sync_state(SyncIdle{});
    if (was_idle) {
        // Every successful run reaches the subscribers, also when the state
        // did not change.
        std::lock_guard lock(sender_mutex_);
        if (sync_states_) sync_states_->send(SyncIdle{});
    }
    return outcome;
}

// Needs commit_mutex_ and the write gate held by the caller. It logs the outcome and passes it on;
// what it means for the state is the caller's decision.
sync::SyncResult<conflicts::MergeCompletion> EngineInner::complete_merge_locked(
    const fs::path& root) {
    auto completion = conflicts::try_complete_merge(root);
    if (!completion) {
        spdlog::warn("Could not complete the merge in {}: {}", debug_path(root),
                     completion.error().debug());
    } else if (completion->kind == conflicts::MergeCompletion::Kind::Committed) {
        spdlog::info("Completed a resolved merge in {}", debug_path(root));
    }
    return completion;
}

void EngineInner::complete_resolved_merge(const fs::path& root) {
    // Only a repository the application commits to; a user's own repository
    // keeps its merge for its owner to finish.
    if (!auto_commit_ || !store::merge_in_progress(root)) return;
    auto completion = complete_merge_locked(root);
    // Only the conflicted state ends with the merge. A paused or failed state has a cause of its
    // own and stays.
    if (completion && completion->kind == conflicts::MergeCompletion::Kind::Committed &&
        std::holds_alternative<SyncConflicted>(sync_state())) {
        set_sync_state(SyncIdle{});
    }
}

// The time between two periodic runs, or none when there are none. Conflicts, a broadcast paused
// state and an open merge use the shorter of the configured and the short interval: 10 min and 1
// min give 1 min. Otherwise the configured interval counts, and without one only requests and
// commits start a run.
std::optional<nanoseconds> EngineInner::sync_interval(nanoseconds short_interval) {
    if (paused_.load() || !settings_) return std::nullopt;
    const std::optional<nanoseconds> configured =
        settings_->interval ? std::optional<nanoseconds>(*settings_->interval) : std::nullopt;
    const nanoseconds shortened =
        configured && *configured <= short_interval ? *configured : short_interval;
    const SyncState last = last_broadcast_sync_state();

    std::optional<nanoseconds> result;
    if (std::holds_alternative<SyncConflicted>(last) || std::holds_alternative<SyncPaused>(last)) {
        result = shortened;
    } else if (auto root = store_->repo_root(); root && store::merge_in_progress(*root)) {
        result = shortened;
    } else {
        result = configured;
    }
    const std::uint32_t failures = failures_.load();
    // The backoff only lengthens the interval: after two failures a 60 s interval becomes 240 s,
    // while one of 600 s stays.
    if (result && failures > 0) result = std::max<nanoseconds>(*result, engine::backoff(failures));
    return result;
}

// Asked before the runs that follow a commit, so frequent edits cannot hammer a remote that is
// failing. A requested run does not pass through here.
bool EngineInner::sync_should_wait_out_backoff() {
    const std::uint32_t failures = failures_.load();
    if (failures == 0) return false;
    std::optional<TimePoint> attempt;
    {
        std::lock_guard lock(attempt_mutex_);
        attempt = last_attempt_;
    }
    if (!attempt) return false;
    // Cut to whole seconds, so after one failure 119.9 s count as 119 and still wait; the run is
    // free at 120 s.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now() - *attempt);
    return elapsed < engine::backoff(failures);
}

// Asks git for the present numbers, compares them with the stored ones and raises the version when
// they differ. Reading a status can therefore change it, but repeated reads of an unchanged
// repository leave the version alone.
engine::SyncSnapshot EngineInner::sync_snapshot() {
    engine::SyncSnapshot snapshot;
    snapshot.sync = sync_state();
    auto files = read::uncommitted_files(*store_);
    const bool dirty = files && !files->empty();
    std::optional<std::pair<std::uint64_t, std::uint64_t>> counts;
    if (auto root = store_->repo_root()) {
        // An error leaves `counts` empty, and both numbers then appear as unknown instead of 0.
        // The git calls are done before telemetry_mutex_ is taken.
        if (auto ahead_behind = sync::ahead_behind(*root, "HEAD")) counts = *ahead_behind;
    }

    std::lock_guard lock(telemetry_mutex_);
    // The stored pending count is compared only once it is known.
    const bool pending_known = pending_known_.load();
    if (counts) {
        const auto [ahead, behind] = *counts;
        if (dirty != telemetry_.last_dirty || !pending_known || telemetry_.pending != ahead ||
            telemetry_.incoming != behind) {
            raise_version();
            telemetry_.last_dirty = dirty;
            telemetry_.pending = ahead;
            telemetry_.incoming = behind;
            pending_known_.store(true);
        }
    } else if (dirty != telemetry_.last_dirty || (pending_known && telemetry_.pending) ||
               telemetry_.incoming) {
        raise_version();
        telemetry_.last_dirty = dirty;
        // Without counts the old ones are dropped, so they are not compared with later ones as if
        // still true.
        telemetry_.pending.reset();
        telemetry_.incoming.reset();
        pending_known_.store(true);
    }
    snapshot.last_attempt = telemetry_.last_attempt;
    snapshot.last_success = telemetry_.last_success;
    // Read after a possible raise, so the snapshot carries the version that belongs to its own
    // values.
    snapshot.version = status_version();
    snapshot.enabled = settings_.has_value();
    snapshot.paused = paused_.load();
    snapshot.pending = counts ? std::optional(counts->first) : std::nullopt;
    snapshot.incoming = counts ? std::optional(counts->second) : std::nullopt;
    snapshot.dirty = dirty;
    return snapshot;
}

// Turns a repository path into one of the space, for a space that is a folder inside the
// repository. With the prefix "notes/" the path "notes/a.md" gives "a.md"; "other/a.md" and the
// bare prefix give none.
std::optional<std::string> EngineInner::space_path_of(std::string_view repo_path) const {
    if (!store_->repo_root()) return std::nullopt;
    const std::string prefix = store_->rel("");
    if (prefix.empty()) return std::string(repo_path);
    if (repo_path.size() <= prefix.size() || !repo_path.starts_with(prefix)) return std::nullopt;
    return std::string(repo_path.substr(prefix.size()));
}

// ---------------------------------------------------------------------------
// The two threads.

void EngineInner::timer_loop(nanoseconds quiet, nanoseconds max_age, nanoseconds sweep_interval,
                             nanoseconds short_sync) {
    ensure_initial_snapshot();
    // Held while the conditions are read and given up only by the wait or for the work below, so a
    // change recorded in between is seen before the timer sleeps.
    std::unique_lock lock(state_mutex_);
    while (!state_.stop) {
        const auto now = this->now();
        const bool commit_due =
            state_.first_change && state_.last_change &&
            (now - *state_.last_change >= quiet || now - *state_.first_change >= max_age);
        const bool sweep_due = now - state_.last_sweep >= sweep_interval;

        std::optional<TimePoint> attempt;
        {
            std::lock_guard attempt_lock(attempt_mutex_);
            attempt = last_attempt_;
        }
        const auto interval = sync_interval(short_sync);
        bool sync_due = false;
        // A request starts a run at once, without regard to the interval or to the backoff
        // contained in it.
        if (!paused_.load() && requested_.load()) {
            sync_due = true;
        } else if (interval) {
            // With no attempt yet, the first periodic run is due immediately.
            sync_due = !attempt || now - *attempt >= *interval;
        }

        if (!commit_due && !sweep_due && !sync_due) {
            std::optional<nanoseconds> remainder;
            if (interval && attempt) remainder = rest(*interval, *attempt, now);
            // The result of the wait does not matter: timeout, notification or a spurious wake-up
            // all lead back to a fresh look at the conditions.
            wake_.wait_for(lock, engine::next_deadline(state_, quiet, max_age, sweep_interval,
                                                       remainder, now));
            continue;
        }
        // Moved on before the sweep runs, so a failing sweep waits a full interval and is not
        // repeated at once.
        if (sweep_due) state_.last_sweep = now;
        // The commit and the sync take state_mutex_ themselves and can last long; events must be
        // able to record meanwhile.
        lock.unlock();

        // A commit made here is sent to the remote straight away instead of at the next interval,
        // unless recent failures still call for waiting.
        if (commit_due && commit_now() && settings_ && !sync_should_wait_out_backoff()) {
            sync_now(false);
        }
        if (sweep_due && sweep() && settings_ && !sync_should_wait_out_backoff()) {
            sync_now(false);
        }
        if (sync_due) sync_now(false);
        lock.lock();
    }
}

// Feeds watcher events to on_event until the engine stops or the channel closes. It runs on a
// detached thread, so it must find out by itself when to end.
void EngineInner::event_loop(async::BroadcastReceiver<FsEvent> events) {
    while (!stopping()) {
        auto event = events.recv_for(kEventWait);
        if (event) {
            if (stopping()) return;  // changes recorded now would never be committed
            on_event(std::move(*event));
            continue;
        }
        switch (event.error().kind) {
            // The missed events are gone from the channel, so the space is listed again to make up
            // for them.
            case async::RecvError::Kind::Lagged:
                spdlog::warn("History watcher lagged by {} events; rescanning space",
                             event.error().missed);
                rescan_as_external();
                break;
            case async::RecvError::Kind::Closed:
                return;
            case async::RecvError::Kind::Empty:
            case async::RecvError::Kind::Timeout:
                break;
        }
    }
}

// ---------------------------------------------------------------------------
// RevisionEngine.

RevisionEngine::RevisionEngine(std::shared_ptr<EngineInner> inner, std::thread history)
    : inner_(std::move(inner)), history_(std::move(history)) {}

std::shared_ptr<RevisionEngine> RevisionEngine::start(
    std::shared_ptr<RevisionStore> store, std::optional<async::BroadcastReceiver<FsEvent>> events,
    std::chrono::milliseconds quiet, std::chrono::milliseconds max_age,
    std::chrono::milliseconds sweep_interval, std::chrono::milliseconds short_sync_interval,
    std::optional<SyncSettings> settings) {
    return start_internal(std::move(store), std::move(events), quiet, max_age, sweep_interval,
                          short_sync_interval, std::move(settings), std::make_shared<FsGuard>());
}

// Builds the engine in a fixed order: conflict record of an open merge, initial file list,
// starting state, recovery, threads. The recovery runs on the calling thread, so it is done before
// the caller gets the engine.
std::shared_ptr<RevisionEngine> RevisionEngine::start_internal(
    std::shared_ptr<RevisionStore> store, std::optional<async::BroadcastReceiver<FsEvent>> events,
    std::chrono::milliseconds quiet, std::chrono::milliseconds max_age,
    std::chrono::milliseconds sweep_interval, std::chrono::milliseconds short_sync_interval,
    std::optional<SyncSettings> settings, std::shared_ptr<FsGuard> guard) {
    const auto root = store->repo_root();
    const bool merging = root && store::merge_in_progress(*root);
    // An unfinished merge gets its conflict provenance before anyone lists it.
    if (merging) (void)conflicts::capture(*root);

    std::optional<std::vector<std::string>> initial_paths;
    // Only a managed repository without any commit needs an initial snapshot. The list is made
    // now, before any thread runs.
    if (store->managed() && !store->head_exists()) {
        initial_paths = engine::list_all_paths(store->root());
    }

    SyncState initial = SyncIdle{};
    // Paused wins over an open merge, because no run will act on the merge while the pause lasts.
    if (settings && settings->paused) {
        initial = SyncPaused{"Sync is paused"};
    } else if (settings && merging) {
        initial =
            SyncConflicted{conflicts::unmerged_paths(*root).value_or(std::vector<std::string>{})};
    }

    // Read here because the store is moved into the EngineInner by the next statement.
    const bool auto_commit = store->managed();
    auto inner =
        std::make_shared<EngineInner>(std::move(store), std::move(guard), std::move(settings),
                                      std::move(initial_paths), std::move(initial));
    std::thread history;
    if (auto_commit) {
        // Before any request or event: what a killed process left is undone,
        // and the changes made while no engine ran are committed now rather
        // than at the first sweep an hour later.
        inner->recover_at_start();
        try {
            history = std::thread([inner, quiet, max_age, sweep_interval, short_sync_interval] {
                name_thread("tw-history");
                inner->timer_loop(quiet, max_age, sweep_interval, short_sync_interval);
            });
        } catch (const std::system_error& e) {
            // The engine goes on without its timer; the thread object stays unjoinable, which the
            // destructor checks.
            spdlog::warn("Could not start the history thread tw-history: {}", e.what());
        }
        if (events) {
            try {
                // Holds its own reference to the EngineInner, so the shared state outlives the
                // engine until this thread notices the stop.
                std::thread([inner, receiver = std::move(*events)]() mutable {
                    // "tw-history-events" does not fit the 15 bytes of a thread name.
                    name_thread("tw-history-evts");
                    inner->event_loop(std::move(receiver));
                }).detach();
            } catch (const std::system_error& e) {
                spdlog::warn("Could not start the history thread tw-history-events: {}", e.what());
            }
        } else {
            spdlog::warn(
                "Managed revisions active but the file watcher is off; auto-commit disabled");
        }
    }
    // The deleter is needed because destroying an engine joins a thread and commits, which can
    // take long.
    return std::shared_ptr<RevisionEngine>(new RevisionEngine(inner, std::move(history)),
                                           release_engine);
}

// Ends in this order: stop flags, timer joined, last commit, channel closed. The commit after the
// join catches the changes still waiting for their quiet time, which the timer no longer handles
// once it is stopped.
RevisionEngine::~RevisionEngine() {
    {
        std::lock_guard lock(inner_->state_mutex_);
        // Set under state_mutex_, so the timer cannot check the flag, miss the notification below
        // and sleep on until its deadline.
        inner_->state_.stop = true;
        inner_->stopping_.store(true);
    }
    inner_->wake_.notify_all();
    if (history_.joinable()) history_.join();
    inner_->commit_now();
    inner_->close_sync_states();
}

const RevisionStore& RevisionEngine::store() const { return inner_->store(); }
SyncState RevisionEngine::sync_state() const { return inner_->sync_state(); }
SyncState RevisionEngine::last_broadcast_sync_state() const {
    return inner_->last_broadcast_sync_state();
}
async::BroadcastReceiver<SyncState> RevisionEngine::subscribe_sync_states() {
    return inner_->subscribe_sync_states();
}
engine::SyncSnapshot RevisionEngine::sync_snapshot() { return inner_->sync_snapshot(); }
void RevisionEngine::notify_file_saved() { inner_->notify_file_saved(); }
void RevisionEngine::request_sync() { inner_->request_sync(); }
std::uint64_t RevisionEngine::status_version() const { return inner_->status_version(); }

// Commits everything now. The waiting changes go first, under their own authors; what remains
// uncommitted is then committed in the name of the application.
git::Result<bool> RevisionEngine::snapshot_now() {
    const RevisionStore& store = inner_->store();
    if (!store.managed()) return std::unexpected("revisions are not managed for this space");
    const bool pending_committed = inner_->commit_now();
    git::Result<std::optional<std::string>> result;
    {
        std::lock_guard commit(inner_->commit_mutex_);
        const AuthorIdentity author = inner_->identity_for(Attribution::app());
        result = store.commit_all(author.name, author.email, "Manual snapshot");
    }
    if (!result) return std::unexpected(result.error());
    // True when either step made a commit; false means that there was nothing to save.
    return pending_committed || result->has_value();
}

sync::SyncResult<conflicts::ConflictList> RevisionEngine::conflicts() {
    // A listing writes nothing the file API reads or writes (only the
    // conflict record in the git directory), so it holds no write gate.
    std::lock_guard commit(inner_->commit_mutex_);
    const auto root = inner_->store().repo_root();
    // A space without a repository is reported with the kind NoRemote, here and in the two methods
    // below.
    if (!root) return std::unexpected(sync::SyncError(sync::SyncError::Kind::NoRemote));
    auto listed = conflicts::listing(*root);
    if (!listed) return std::unexpected(listed.error());
    return std::move(listed->first);
}

std::expected<std::string, conflicts::ResolveError> RevisionEngine::conflict_side(
    std::string_view id, std::string_view generation, std::string_view side) {
    // Holds off commits, sync runs and resolutions, so the conflict list cannot change through
    // them while the side is read.
    std::lock_guard commit(inner_->commit_mutex_);
    const auto root = inner_->store().repo_root();
    if (!root) {
        return std::unexpected(
            conflicts::ResolveError::failed(sync::SyncError(sync::SyncError::Kind::NoRemote)));
    }
    return conflicts::download(*root, id, generation, side);
}

// Resolves one conflict for a signed-in user, makes sure the watcher credits that user with the
// file change, and finishes the merge after the last one. The list returned is the one read after
// the resolution, before the merge is finished.
std::expected<conflicts::ConflictList, conflicts::ResolveError> RevisionEngine::resolve_conflict(
    std::string_view id, const conflicts::ResolveRequest& request, const auth::Actor& actor) {
    std::expected<conflicts::ConflictList, conflicts::ResolveError> result;
    {
        std::lock_guard commit(inner_->commit_mutex_);
        const auto root = inner_->store().repo_root();
        if (!root) {
            return std::unexpected(
                conflicts::ResolveError::failed(sync::SyncError(sync::SyncError::Kind::NoRemote)));
        }
        EventOrigin origin;
        origin.kind = EventOriginKind::User;
        origin.displayName = actor.full_name ? actor.full_name : actor.user;
        origin.email = actor.email;
        origin.source = std::string(kSourceConflictResolution);
        // Passing through attribution_for gives the resolver the same name and e-mail that the
        // automatic commits use for this person.
        const AuthorIdentity author = inner_->identity_for(engine::attribution_for(origin));

        FsGuard& guard = *inner_->guard();
        // The watcher attributes the resulting change to the actor: the
        // expected write goes under the space path, where the watcher looks.
        // A conflict outside the space folder has no such path.
        std::optional<std::string> space_path;
        std::optional<std::string> repo_path;
        conflicts::WriteScope scope;
        // File-API writes wait only while the file and the index are written.
        scope.lock = [&guard] {
            // The lock is handed out as a plain shared_ptr<void>; the gate opens when resolve_as
            // lets go of it.
            return std::static_pointer_cast<void>(
                std::make_shared<std::unique_lock<WriteGate>>(guard.write_gate()));
        };
        scope.expect = [&](const conflicts::Entry& entry,
                           const std::optional<std::string>& content) {
            repo_path = entry.path;
            space_path = inner_->space_path_of(entry.path);
            if (!space_path) return;
            // The watcher may publish the change before the resolution
            // returns, so it is announced first: the new bytes, or a
            // deletion. Accepting the edited working file changes nothing.
            if (request.action == conflicts::Resolution::Edited) return;
            // A deletion leaves no bytes to hash, so the revision of the file being deleted, as
            // named by the request, stands in.
            auto expected = content ? common::sha256_hex(*content) : request.content_revision;
            if (expected) {
                guard.record_expected_write(*space_path, *expected, actor, std::nullopt,
                                            std::string(kSourceConflictResolution));
            }
        };
        result = conflicts::resolve_as(*root, id, request,
                                       conflicts::Resolver{author.name, author.email}, scope);
        if (!result) return std::unexpected(result.error());

        if (space_path) {
            // The announcement made before the write is replaced by one with the hash of what is
            // on disk now. This also covers the edited file, for which nothing was announced.
            guard.forget(*space_path);
            std::optional<std::string> hash = file_hash(*root / *repo_path);
            // After a deletion there is no file to hash, so the revision from the request is used
            // once more.
            if (!hash) hash = request.content_revision;
            if (hash) {
                guard.record_expected_write(*space_path, *hash, actor, std::nullopt,
                                            std::string(kSourceConflictResolution));
            }
        }
        // The last resolution completes the merge here, as a sync run does
        // after a remote merge: without it the merge stays open, and with it
        // the automatic commits, where no sync ever runs.
        if (result->conflicts.empty()) {
            // The gate is taken anew, since resolve_as held it only for its own writes and
            // complete_resolved_merge needs it for the merge commit.
            std::unique_lock<WriteGate> gate(guard.write_gate());
            inner_->complete_resolved_merge(*root);
        }
    }
    // Asked for after commit_mutex_ is released, because the run needs that mutex. It sends a
    // finished merge on to the remote.
    inner_->request_sync();
    return result;
}

}  // namespace tw::server::revisions
