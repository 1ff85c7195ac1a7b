#include "server/revisions/sync.hpp"

#include <array>
#include <charconv>

#include "server-common/ascii.hpp"
#include "server/revisions/git.hpp"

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
    SyncTarget target;

    auto head = run(repo, {"symbolic-ref", "--short", "HEAD"});
    if (!head || common::ascii::trim(*head).empty())
        return std::unexpected(SyncError::Kind::DetachedHead);
    target.branch = common::ascii::trim(*head);

    auto remote = run(repo, {"config", "--get", "branch." + target.branch + ".remote"});
    target.remote = remote && !common::ascii::trim(*remote).empty()
                        ? std::string(common::ascii::trim(*remote))
                        : std::string("origin");

    if (!run(repo, {"config", "--get", "remote." + target.remote + ".url"})) {
        return std::unexpected(SyncError::Kind::NoRemote);
    }

    auto merge = run(repo, {"config", "--get", "branch." + target.branch + ".merge"});
    std::string_view merge_ref = merge ? common::ascii::trim(*merge) : std::string_view();
    constexpr std::string_view kHeads = "refs/heads/";
    if (merge_ref.empty()) {
        target.upstream = target.branch;
    } else if (merge_ref.starts_with(kHeads) && merge_ref.size() > kHeads.size()) {
        target.upstream = merge_ref.substr(kHeads.size());
    } else {
        return std::unexpected(SyncError::Kind::NoUpstream);
    }

    if (!run(repo, {"check-ref-format", "refs/heads/" + target.upstream})) {
        return std::unexpected(SyncError::Kind::NoUpstream);
    }
    return target;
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
