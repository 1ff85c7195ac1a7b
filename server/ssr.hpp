// Server-side rendering of a space's Markdown pages: wiki links become
// ordinary Markdown links to the resolved pages' URLs, and the page is then
// rendered to HTML. Pure computation on texts and a snapshot of the space's
// file names; nothing reads storage and nothing fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/link_resolve.hpp"

namespace tw::server {

// The context of one rendering: the host prefix put in front of every link
// and the index of all file names of the space.
struct SpaceLinks {
    std::string host_prefix;
    BasenameIndex index;

    static SpaceLinks create(const std::vector<std::string>& names, std::string host_prefix);
};

// Rewrites every wiki link ("[[target]]" or "[[target|alias]]"; the target
// runs to the first '|', the inner text has no ']' and may span lines) into
// "[alias](<destination>)", left to right without overlap. Without `links`,
// or for a target that does not split or resolve, the destination is the
// target text itself; a resolved link is host prefix + "/" + the file name
// without its final ".md" (the linking page itself for an empty target) +
// the '#', '$' or '@' suffix. Code spans and code blocks are not exempt, and
// neither alias nor destination is escaped.
std::string convert_wiki_links(std::string_view text, std::string_view page_file,
                               const std::optional<SpaceLinks>& links);

// CommonMark to HTML with exactly these extensions: tables, footnotes,
// strikethrough, task lists and heading attributes (a trailing "{#id .class}"
// block of a heading line, removed from the text and rendered as the
// heading's id and class attributes; other words in the block are dropped).
// Raw HTML passes through; autolinks, tag filtering and smart punctuation are
// off. Invalid UTF-8 is replaced by U+FFFD first.
std::string render_markdown(std::string_view markdown);

}  // namespace tw::server
