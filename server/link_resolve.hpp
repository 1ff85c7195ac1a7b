// Resolution of wiki-link targets to the names of stored files. A writer names
// a page the way they think of it (without ".md", in another letter case, or
// by its last name only: Alpha for Projects/Alpha.md); `resolve_path` turns
// such a target into one stored name, choosing deterministically among files
// of the same name: more leading folders shared with the linking page first,
// then fewer folders, then byte order.
//
// Pure computation over a snapshot of file names: nothing here reads storage
// or fails. A BasenameIndex is immutable once built and may be read from any
// number of threads.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tw::server {

// Index over a fixed set of space-relative, '/'-separated file names, keyed by
// the full Unicode lower-casing of each name's last segment (extension
// included). Invariant: a name is in one of the `by_basename` sets exactly
// when it is in `paths`.
class BasenameIndex {
  public:
    static BasenameIndex from_paths(const std::vector<std::string>& names);

    // Adds a name; adding a name twice changes nothing.
    void add(const std::string& name);
    bool contains(std::string_view name) const { return paths_.contains(std::string(name)); }
    // The names whose lower-cased last segment equals the lower-cased text,
    // in ascending byte order; empty when none.
    std::vector<std::string> candidates(std::string_view basename) const;

  private:
    std::unordered_set<std::string> paths_;
    std::unordered_map<std::string, std::set<std::string>> by_basename_;
};

struct ResolveResult {
    // The resolved file name, or the target itself when nothing matched.
    std::string path;
    // Present only when ambiguous: every remaining candidate, ranked; the
    // first is `path`.
    std::optional<std::vector<std::string>> candidates;
    // The target names an existing file (also true for an empty target, which
    // points into the linking page itself).
    bool resolved = false;
    bool ambiguous = false;

    bool operator==(const ResolveResult&) const = default;
};

// The target as a file name: one leading '/' removed, and ".md" appended
// unless the text has an extension. An extension is a last '.' (anywhere in
// the text) that is neither the first nor the last character and is followed
// only by ASCII letters and digits: Notes/Page gives Notes/Page.md,
// Folder.b/Page gives Folder.b/Page.md, "Release 1.0" stays as it is.
std::string normalize_path(std::string_view target);

// Splits a target into the page path and the suffix that starts at its first
// '#', '$' or '@' (marker included; empty without one). Nothing for a target
// holding '<', '>' or '|', which is never resolved.
std::optional<std::pair<std::string, std::string>> split_ref(std::string_view target);

// Resolves a normalized path against the index, as seen from the linking
// page: an exact (case-sensitive) name first, else the names ending in
// "/" + path ignoring letter case, narrowed to those matching with letter case
// respected when that leaves exactly one, else ranked.
ResolveResult resolve_path(std::string_view path, std::string_view linking_page,
                           const BasenameIndex& index);

// The candidates sorted by: more leading folders shared with the linking
// page first, then fewer folders, then ascending byte order.
std::vector<std::string> rank_candidates(const std::vector<std::string>& candidates,
                                         std::string_view linking_page);

}  // namespace tw::server
