#include "server/revisions/sync.hpp"

#include <array>
#include <charconv>
#include <future>
#include <map>
#include <optional>
#include <system_error>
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

// "config -z --list", started on a thread of its own so that it runs beside
// the "rev-parse" of read_head (or, when no thread can be had, run on get()).
// A listing nobody asks for is only waited for.
std::future<git::Result<std::string>> list_config(const std::filesystem::path& repo) {
    auto task = [repo] { return run(repo, {"config", "-z", "--list"}); };
    try {
        return std::async(std::launch::async, task);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, task);
    }
}

// The repository's settings as "config --get" reads them, from the answer of
// list_config (the last value of a key wins, a key without a value reads as
// empty); when the listing failed, from one "config --get" per key.
class ConfigReader {
  public:
    ConfigReader(const std::filesystem::path& repo, const git::Result<std::string>& listed)
        : repo_(repo) {
        if (!listed) return;
        auto& values = values_.emplace();
        std::string_view rest = *listed;
        while (!rest.empty()) {
            auto end = rest.find('\0');
            auto entry = rest.substr(0, end);
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            if (entry.empty()) continue;
            auto newline = entry.find('\n');
            auto value =
                newline == std::string_view::npos ? std::string_view() : entry.substr(newline + 1);
            values.insert_or_assign(std::string(entry.substr(0, newline)), std::string(value));
        }
    }

    // The value of a key whose section and variable names are lower case;
    // nullopt when the key is not set.
    std::optional<std::string> get(const std::string& key) const {
        if (!values_) {
            auto value = run(repo_, {"config", "--get", key});
            if (!value) return std::nullopt;
            return std::move(*value);
        }
        auto it = values_->find(key);
        if (it == values_->end()) return std::nullopt;
        return it->second;
    }

  private:
    const std::filesystem::path& repo_;
    std::optional<std::map<std::string, std::string, std::less<>>> values_;
};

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

struct Resolved {
    SyncResult<SyncTarget> target;
    bool has_merge_target = false;
};

// The remote and upstream of `branch` (the rules of resolve_target), read
// from the settings `listing` answers.
Resolved resolve(const std::filesystem::path& repo, SyncResult<std::string> branch,
                 std::future<git::Result<std::string>>& listing) {
    if (!branch) return {std::unexpected(branch.error())};
    SyncTarget target;
    target.branch = std::move(*branch);
    ConfigReader config(repo, listing.get());

    auto remote = config.get("branch." + target.branch + ".remote");
    target.remote = remote && !common::ascii::trim(*remote).empty()
                        ? std::string(common::ascii::trim(*remote))
                        : std::string("origin");

    if (!config.get("remote." + target.remote + ".url")) {
        return {std::unexpected(SyncError::Kind::NoRemote)};
    }

    auto merge = config.get("branch." + target.branch + ".merge");
    std::string_view merge_ref = merge ? common::ascii::trim(*merge) : std::string_view();
    constexpr std::string_view kHeads = "refs/heads/";
    if (merge_ref.empty()) {
        target.upstream = target.branch;
    } else if (merge_ref.starts_with(kHeads) && merge_ref.size() > kHeads.size()) {
        target.upstream = merge_ref.substr(kHeads.size());
    } else {
        return {std::unexpected(SyncError::Kind::NoUpstream)};
    }

    if (!plainly_valid_branch(target.upstream) &&
        !run(repo, {"check-ref-format", "refs/heads/" + target.upstream})) {
        return {std::unexpected(SyncError::Kind::NoUpstream)};
    }
    return {std::move(target), !merge_ref.empty()};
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
    auto listing = list_config(repo);
    return resolve(repo, read_head(repo).branch, listing).target;
}

StepStart inspect_for_step(const std::filesystem::path& repo) {
    StepStart start;
    if (!git::available()) {
        start.target = std::unexpected(SyncError::Kind::GitMissing);
        return start;
    }
    auto listing = list_config(repo);
    auto head = read_head(repo);
    start.merge_in_progress =
        head.git_dir ? store::merge_in_progress_in(*head.git_dir) : store::merge_in_progress(repo);
    if (start.merge_in_progress) return start;
    auto resolved = resolve(repo, std::move(head.branch), listing);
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
