#include "server/revisions/sync.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include "server-common/ascii.hpp"
#include "server/revisions/git.hpp"
#include "server/revisions/store.hpp"

namespace tw::server::revisions::sync {

namespace {

constexpr std::array<std::string_view, 14> kNames = {"GitMissing",          "MissingManagedKey",
                                                     "UnsafeTransport",     "NoRemote",
                                                     "NoUpstream",          "DetachedHead",
                                                     "AuthFailed",          "HostUnreachable",
                                                     "UnrelatedHistories",  "ConsentStale",
                                                     "PushRejected",        "MergeInProgress",
                                                     "RemoteBranchMissing", "Other"};

struct Rule {
    std::string_view needle;
    SyncError::Kind kind;
};

constexpr std::array<Rule, 10> kRules = {{
    {"couldn't find remote ref", SyncError::Kind::RemoteBranchMissing},
    {"permission denied", SyncError::Kind::AuthFailed},
    {"authentication failed", SyncError::Kind::AuthFailed},
    {"could not resolve hostname", SyncError::Kind::HostUnreachable},
    {"connection timed out", SyncError::Kind::HostUnreachable},
    {"connection refused", SyncError::Kind::HostUnreachable},
    {"could not read from remote repository", SyncError::Kind::HostUnreachable},
    {"unrelated histories", SyncError::Kind::UnrelatedHistories},
    {"non-fast-forward", SyncError::Kind::PushRejected},
    {"[rejected]", SyncError::Kind::PushRejected},
}};

git::Result<std::string> run(const std::filesystem::path& repo, std::vector<std::string> args) {
    return git::run_with_timeout(repo, args, {}, git::kDefaultTimeout);
}

// An unsigned decimal count with an optional leading "+"; 0 when unreadable.
std::uint64_t parse_count(std::string_view field) {
    if (field.starts_with('+')) field.remove_prefix(1);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (field.empty() || ec != std::errc() || end != field.data() + field.size()) return 0;
    return value;
}

// The checked-out branch as "symbolic-ref --short HEAD" names it.
SyncResult<std::string> short_head(const std::filesystem::path& repo) {
    auto head = run(repo, {"symbolic-ref", "--short", "HEAD"});
    if (!head || common::ascii::trim(*head).empty()) {
        return std::unexpected(SyncError::Kind::DetachedHead);
    }
    return std::string(common::ascii::trim(*head));
}

// The repository's settings, every key with its last value (a key without
// a value reads as empty), from one "config -z --list"; nullopt when git
// fails.
using ConfigValues = std::map<std::string, std::string, std::less<>>;

std::optional<ConfigValues> list_config(const std::filesystem::path& repo) {
    auto listed = run(repo, {"config", "-z", "--list"});
    if (!listed) return std::nullopt;
    ConfigValues values;
    for (std::string_view entry : git::nul_records(*listed)) {
        auto newline = entry.find('\n');
        auto value =
            newline == std::string_view::npos ? std::string_view() : entry.substr(newline + 1);
        values.insert_or_assign(std::string(entry.substr(0, newline)), std::string(value));
    }
    return values;
}

// A setting as "config --get" reads it: from the listed values when there
// are, else from one "config --get". The key's section and variable names
// are lower case; nullopt when the key is not set.
std::optional<std::string> config_get(const std::filesystem::path& repo,
                                      const std::optional<ConfigValues>& values,
                                      const std::string& key) {
    if (!values) {
        auto value = run(repo, {"config", "--get", key});
        if (!value) return std::nullopt;
        return std::move(*value);
    }
    auto it = values->find(key);
    if (it == values->end()) return std::nullopt;
    return it->second;
}

// The git directory and the checked-out branch.
struct HeadState {
    std::optional<std::filesystem::path> git_dir;  // absent when it was not learnt on the way
    SyncResult<std::string> branch;
};

// One "rev-parse" answers three lines: the git directory, HEAD's full ref
// name ("HEAD" itself when detached) and its short name, shortened by the
// rule "symbolic-ref --short" uses ("loose"). It fails on a branch without
// commits; then, and for a HEAD outside refs/heads/, "symbolic-ref" decides.
HeadState read_head(const std::filesystem::path& repo) {
    auto answer = run(repo, {"rev-parse", "--absolute-git-dir", "--symbolic-full-name", "HEAD",
                             "--abbrev-ref=loose", "HEAD"});
    std::vector<std::string_view> lines;
    if (answer) {
        std::string_view rest = *answer;
        while (!rest.empty()) {
            auto end = rest.find('\n');
            lines.push_back(rest.substr(0, end));
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        }
    }
    // A git directory whose path holds a line feed gives more lines.
    if (lines.size() != 3) return {std::nullopt, short_head(repo)};
    HeadState state{std::filesystem::path(std::string(lines[0])), {}};
    auto short_name = common::ascii::trim(lines[2]);
    if (lines[1] == "HEAD") {
        state.branch = std::unexpected(SyncError::Kind::DetachedHead);
    } else if (lines[1].starts_with("refs/heads/") && !short_name.empty()) {
        state.branch = std::string(short_name);
    } else {
        state.branch = short_head(repo);
    }
    return state;
}

// True for branch names that "check-ref-format" certainly accepts after
// "refs/heads/": "/"-separated components, none empty, of ASCII letters,
// digits, "-", "_" and ".", none starting with "." or ending with ".lock",
// no "..", and no "." at the end. Every other name is left to git.
bool plainly_valid_branch(std::string_view name) {
    if (name.empty() || name.ends_with('.') || name.find("..") != std::string_view::npos) {
        return false;
    }
    while (true) {
        auto end = name.find('/');
        auto component = name.substr(0, end);
        if (component.empty() || component.starts_with('.') || component.ends_with(".lock")) {
            return false;
        }
        for (char c : component) {
            bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
            if (!plain) return false;
        }
        if (end == std::string_view::npos) return true;
        name.remove_prefix(end + 1);
    }
}

// Up to `limit` bytes of a regular file (symbolic links not followed);
// nullopt when it is missing, not a regular file, larger or unreadable.
std::optional<std::string> small_file(const std::filesystem::path& path, std::size_t limit) {
    std::error_code ec;
    auto status = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::is_regular_file(status)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::string data(limit + 1, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    if (in.bad() || static_cast<std::size_t>(in.gcount()) > limit) return std::nullopt;
    data.resize(static_cast<std::size_t>(in.gcount()));
    return data;
}

// Whether anything is at `path`; a failure to find out counts as present.
bool entry_exists(const std::filesystem::path& path) {
    std::error_code ec;
    auto status = std::filesystem::symlink_status(path, ec);
    return status.type() != std::filesystem::file_type::not_found;
}

bool is_object_id(std::string_view text) {
    if (text.size() != 40 && text.size() != 64) return false;
    return std::ranges::all_of(
        text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// HEAD read from the files of the git directory, with no git command, for
// the common layout only: a ".git" folder in `repo` found by git itself (no
// GIT_DIR, GIT_COMMON_DIR or GIT_OBJECT_DIRECTORY in the environment, no
// linked worktree, refs kept in files), HEAD naming a commit (detached) or a
// plain branch name directly, that branch not itself a symbolic ref, and
// its name not shadowed by a ref "{name}", "refs/{name}" or
// "refs/tags/{name}", so that the name is exactly what "symbolic-ref
// --short HEAD" answers. nullopt in every other case: git decides then.
std::optional<HeadState> read_head_files(const std::filesystem::path& repo,
                                         const ConfigValues& config) {
    for (const char* name : {"GIT_DIR", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY"}) {
        if (std::getenv(name) != nullptr) return std::nullopt;
    }
    if (config.contains("extensions.refstorage")) return std::nullopt;
    auto git_dir = repo / ".git";
    std::error_code ec;
    if (!std::filesystem::is_directory(git_dir, ec) || entry_exists(git_dir / "commondir") ||
        !std::filesystem::is_directory(git_dir / "objects", ec) ||
        !std::filesystem::is_directory(git_dir / "refs", ec)) {
        return std::nullopt;
    }

    auto head = small_file(git_dir / "HEAD", 4096);
    if (!head || !head->ends_with('\n')) return std::nullopt;
    std::string_view text(head->data(), head->size() - 1);
    if (is_object_id(text))
        return HeadState{git_dir, std::unexpected(SyncError::Kind::DetachedHead)};
    constexpr std::string_view kPrefix = "ref: refs/heads/";
    if (!text.starts_with(kPrefix)) return std::nullopt;
    std::string branch(text.substr(kPrefix.size()));
    if (!plainly_valid_branch(branch)) return std::nullopt;

    auto loose = git_dir / "refs/heads" / branch;
    if (entry_exists(loose)) {
        auto ref = small_file(loose, 4096);
        if (!ref || ref->starts_with("ref:")) return std::nullopt;
    }
    const std::array<std::string, 3> shadows = {branch, "refs/" + branch, "refs/tags/" + branch};
    for (const auto& shadow : shadows) {
        if (entry_exists(git_dir / shadow)) return std::nullopt;
    }
    auto packed_path = git_dir / "packed-refs";
    if (entry_exists(packed_path)) {
        std::ifstream in(packed_path, std::ios::binary);
        if (!in) return std::nullopt;
        std::string line;
        while (std::getline(in, line)) {
            auto space = line.find(' ');
            if (space == std::string::npos) continue;
            std::string_view ref = std::string_view(line).substr(space + 1);
            if (std::ranges::find(shadows, ref) != shadows.end()) return std::nullopt;
        }
        if (in.bad()) return std::nullopt;
    }
    return HeadState{git_dir, std::move(branch)};
}

struct Resolved {
    SyncResult<SyncTarget> target;
    bool has_merge_target = false;
};

// The remote and upstream of `branch` (the rules of resolve_target).
Resolved resolve(const std::filesystem::path& repo, SyncResult<std::string> branch,
                 const std::optional<ConfigValues>& config) {
    if (!branch) return {std::unexpected(branch.error())};
    SyncTarget target;
    target.branch = std::move(*branch);

    auto remote = config_get(repo, config, "branch." + target.branch + ".remote");
    target.remote = remote && !common::ascii::trim(*remote).empty()
                        ? std::string(common::ascii::trim(*remote))
                        : std::string("origin");

    // A name that begins with "-" would read as an option where git takes
    // the remote as an argument.
    if (target.remote.starts_with('-') ||
        !config_get(repo, config, "remote." + target.remote + ".url")) {
        return {std::unexpected(SyncError::Kind::NoRemote)};
    }

    auto merge = config_get(repo, config, "branch." + target.branch + ".merge");
    std::string_view merge_ref = merge ? common::ascii::trim(*merge) : std::string_view();
    constexpr std::string_view kHeads = "refs/heads/";
    if (merge_ref.empty()) {
        target.upstream = target.branch;
    } else if (merge_ref.starts_with(kHeads) && merge_ref.size() > kHeads.size()) {
        target.upstream = merge_ref.substr(kHeads.size());
    } else {
        return {std::unexpected(SyncError::Kind::NoUpstream)};
    }

    // Git accepts "refs/heads/-x", but the name also goes to fetch as an
    // argument, where it would read as an option.
    if (target.upstream.starts_with('-') ||
        (!plainly_valid_branch(target.upstream) &&
         !run(repo, {"check-ref-format", "refs/heads/" + target.upstream}))) {
        return {std::unexpected(SyncError::Kind::NoUpstream)};
    }
    return {std::move(target), !merge_ref.empty()};
}

// The git directory and branch from the files when the layout allows, else
// from git.
HeadState find_head(const std::filesystem::path& repo, const std::optional<ConfigValues>& config) {
    if (config) {
        if (auto head = read_head_files(repo, *config)) return std::move(*head);
    }
    return read_head(repo);
}

}  // namespace

std::string SyncError::debug() const {
    std::string name(kNames[static_cast<std::size_t>(kind_)]);
    if (kind_ != Kind::Other) return name;
    return name + "(" + common::ascii::debug_quoted(text_) + ")";
}

SyncError classify(std::string_view text) {
    std::string lower = common::ascii::to_lower(text);
    for (const auto& rule : kRules) {
        if (lower.find(rule.needle) != std::string::npos) return rule.kind;
    }
    return SyncError::other(std::string(common::ascii::trim(text)));
}

SyncResult<SyncTarget> resolve_target(const std::filesystem::path& repo) {
    if (!git::available()) return std::unexpected(SyncError::Kind::GitMissing);
    auto config = list_config(repo);
    return resolve(repo, find_head(repo, config).branch, config).target;
}

StepStart inspect_for_step(const std::filesystem::path& repo) {
    StepStart start;
    if (!git::available()) {
        start.target = std::unexpected(SyncError::Kind::GitMissing);
        return start;
    }
    auto config = list_config(repo);
    auto head = find_head(repo, config);
    start.merge_in_progress =
        head.git_dir ? store::merge_in_progress_in(*head.git_dir) : store::merge_in_progress(repo);
    if (start.merge_in_progress) return start;
    auto resolved = resolve(repo, std::move(head.branch), config);
    start.target = std::move(resolved.target);
    start.has_merge_target = resolved.has_merge_target;
    return start;
}

SyncResult<std::pair<std::uint64_t, std::uint64_t>> ahead_behind(const std::filesystem::path& repo,
                                                                 std::string_view revision) {
    auto counts =
        run(repo, {"rev-list", "--left-right", "--count", std::string(revision) + "...FETCH_HEAD"});
    if (!counts) return std::unexpected(classify(counts.error()));
    std::array<std::string_view, 2> fields;
    std::string_view rest = *counts;
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    for (auto& field : fields) {
        auto begin = rest.find_first_not_of(kSpace);
        if (begin == std::string_view::npos) break;
        rest.remove_prefix(begin);
        auto end = rest.find_first_of(kSpace);
        field = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    return std::pair{parse_count(fields[0]), parse_count(fields[1])};
}

}  // namespace tw::server::revisions::sync
