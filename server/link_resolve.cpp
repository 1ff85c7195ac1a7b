/*
 * Turns link targets into stored file names through an index keyed by lower-cased last segment. A
 * target passes through split_ref, whose page part normalize_path completes, and resolve_path then
 * looks it up: exact name first, then a case-insensitive match on trailing segments, then ranking
 * by closeness to the linking page. The index only narrows the search; the folders written in the
 * target are compared afterwards.
 */
#include "server/link_resolve.hpp"

#include <algorithm>
#include <cstddef>

#include "server-common/unicode.hpp"

namespace tw::server {

namespace {

std::string_view last_segment(std::string_view name) {
    auto slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The '/'-separated segments of a name without its last one.
std::vector<std::string_view> folders_of(std::string_view name) {
    // "Projects/Sub/Alpha.md" gives "Projects" and "Sub"; a name without '/' gives nothing. The
    // views point into the caller's text, which must outlive them.
    std::vector<std::string_view> folders;
    for (;;) {
        auto slash = name.find('/');
        if (slash == std::string_view::npos) return folders;
        folders.push_back(name.substr(0, slash));
        name.remove_prefix(slash + 1);
    }
}

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "/" + candidate ends with "/" + path.
bool ends_with_segment_path(std::string_view candidate, std::string_view path) {
    // The '/' test stops matches inside a segment. For "Alpha.md" (8 characters),
    // "Projects/Alpha.md" (17) has '/' at index 8 and matches; "MyAlpha.md" (10) has 'y' at index
    // 1 and does not.
    if (candidate.size() == path.size()) return candidate == path;
    return candidate.size() > path.size() && candidate.ends_with(path) &&
           candidate[candidate.size() - path.size() - 1] == '/';
}

ResolveResult found(std::string path) {
    ResolveResult result;
    result.path = std::move(path);
    result.resolved = true;
    return result;
}

ResolveResult not_found(std::string path) {
    ResolveResult result;
    result.path = std::move(path);
    return result;
}

}  // namespace

BasenameIndex BasenameIndex::from_paths(const std::vector<std::string>& names) {
    BasenameIndex index;
    for (const auto& name : names) index.add(name);
    return index;
}

void BasenameIndex::add(const std::string& name) {
    // A repeated name stops here, which keeps paths_ and by_basename_ in step.
    if (!paths_.insert(name).second) return;
    by_basename_[common::unicode::to_lower(last_segment(name))].insert(name);
}

std::vector<std::string> BasenameIndex::candidates(std::string_view basename) const {
    auto it = by_basename_.find(common::unicode::to_lower(basename));
    if (it == by_basename_.end()) return {};
    // Copied out of a std::set, which gives the ascending byte order and lets the caller move the
    // strings away without touching the index.
    return {it->second.begin(), it->second.end()};
}

std::string normalize_path(std::string_view target) {
    if (target.starts_with('/')) target.remove_prefix(1);
    // "/" alone also ends here: it stays empty instead of becoming ".md", and resolve_path takes
    // an empty path as the linking page itself.
    if (target.empty()) return {};
    auto dot = target.rfind('.');
    // The alphanumeric test also rejects a dot in a folder name, because the text after it then
    // contains '/'. ".notes" and "Notes." fail the position tests and become ".notes.md" and
    // "Notes..md".
    bool has_extension = dot != std::string_view::npos && dot != 0 && dot + 1 < target.size() &&
                         std::ranges::all_of(target.substr(dot + 1), is_ascii_alnum);
    std::string path(target);
    if (!has_extension) path += ".md";
    return path;
}

std::optional<std::pair<std::string, std::string>> split_ref(std::string_view target) {
    if (target.find_first_of("<>|") != std::string_view::npos) return std::nullopt;
    // Only the first marker splits: "Alpha#Intro$x" gives "Alpha" and "#Intro$x", and "#Intro"
    // gives an empty path with "#Intro".
    auto marker = target.find_first_of("#$@");
    if (marker == std::string_view::npos) return std::pair{std::string(target), std::string()};
    return std::pair{std::string(target.substr(0, marker)), std::string(target.substr(marker))};
}

ResolveResult resolve_path(std::string_view path, std::string_view linking_page,
                           const BasenameIndex& index) {
    if (path.empty()) return found({});
    if (index.contains(path)) return found(std::string(path));

    const std::string lower_path = common::unicode::to_lower(path);
    std::vector<std::string> matches;
    // The lookup compares last segments only, so "Work/Alpha.md" also brings up "Home/Alpha.md";
    // the trailing-segment test drops it.
    for (auto& candidate : index.candidates(last_segment(path))) {
        if (ends_with_segment_path(common::unicode::to_lower(candidate), lower_path))
            matches.push_back(std::move(candidate));
    }
    if (matches.empty()) return not_found(std::string(path));
    if (matches.size() == 1) return found(std::move(matches.front()));

    std::vector<std::string> exact_case;
    for (const auto& candidate : matches) {
        if (ends_with_segment_path(candidate, path)) exact_case.push_back(candidate);
    }
    // For "Alpha.md" with "A/Alpha.md" and "B/alpha.md" stored, only the first keeps the letter
    // case, so the result is not ambiguous.
    if (exact_case.size() == 1) return found(std::move(exact_case.front()));

    // Several exact-case matches push the others out of the ranking; with none, all the matches
    // are ranked.
    auto ranked = rank_candidates(exact_case.empty() ? matches : exact_case, linking_page);
    // The front is copied into path before the next line moves the whole list away.
    ResolveResult result = found(ranked.front());
    result.candidates = std::move(ranked);
    result.ambiguous = true;
    return result;
}

std::vector<std::string> rank_candidates(const std::vector<std::string>& candidates,
                                         std::string_view linking_page) {
    const auto page_folders = folders_of(linking_page);
    struct Ranked {
        std::size_t shared;
        std::size_t depth;
        const std::string* name;
    };
    std::vector<Ranked> ranked;
    ranked.reserve(candidates.size());
    for (const auto& candidate : candidates) {
        auto folders = folders_of(candidate);
        std::size_t shared = 0;
        // Counts equal leading folders, stopping at the first difference. From
        // "Work/Notes/Today.md", "Work/Notes/Old/Alpha.md" shares 2, "Work/Alpha.md" shares 1 and
        // "Alpha.md" shares 0, so they rank in that order although the first lies deepest.
        while (shared < folders.size() && shared < page_folders.size() &&
               folders[shared] == page_folders[shared]) {
            ++shared;
        }
        // Points into candidates, which stays unchanged until the names are copied out below.
        ranked.push_back({shared, folders.size(), &candidate});
    }
    std::ranges::stable_sort(ranked, [](const Ranked& a, const Ranked& b) {
        if (a.shared != b.shared) return a.shared > b.shared;
        if (a.depth != b.depth) return a.depth < b.depth;
        return *a.name < *b.name;
    });
    std::vector<std::string> out;
    out.reserve(ranked.size());
    for (const auto& r : ranked) out.push_back(*r.name);
    return out;
}

}  // namespace tw::server
