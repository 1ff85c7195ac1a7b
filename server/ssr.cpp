/*
 * Turns Markdown text into HTML in two separate steps that a caller chains itself.
 * convert_wiki_links scans the raw text, copies what lies between wiki links and writes a Markdown
 * link for each one found, asking destination_of for its target. render_markdown knows nothing of
 * wiki links, so the conversion has to run before it. It parses the text into a cmark tree, swaps
 * headings with an attribute block for ready-made HTML blocks, and renders the tree. The cmark
 * extension registry is process-wide state and is filled once, on the first rendering.
 */
#include "server/ssr.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "server-common/ascii.hpp"
#include "server-common/unicode.hpp"
#include "server/template.hpp"

namespace tw::server {

namespace {

// The next wiki link at or after `from`: the position of its "[[", and the
// inner text. A link is "[[", one or more characters other than ']', "]]".
// Linear in the text: every later "[[" before a ']' that closes no link would
// stop at that same ']' and fail the same way, so the search resumes after it.
struct WikiLink {
    // Offsets into the searched text; `end` is the position after the "]]", where the next search
    // starts. In "x[[a]]" begin is 1 and end is 6.
    std::size_t begin;
    std::size_t end;
    // A view into the searched text, which has to outlive it.
    std::string_view inner;
};

// The first ']' after the opening must have text before it and a second ']' behind it. So "[[]]"
// is no link, and neither is "[[a]b]]", whose first ']' is followed by 'b'.
std::optional<WikiLink> next_wiki_link(std::string_view text, std::size_t from) {
    for (auto open = text.find("[[", from); open != std::string_view::npos;) {
        const std::size_t inner_begin = open + 2;
        const std::size_t close = text.find(']', inner_begin);
        if (close == std::string_view::npos) return std::nullopt;
        if (close > inner_begin && close + 1 < text.size() && text[close + 1] == ']')
            return WikiLink{open, close + 2, text.substr(inner_begin, close - inner_begin)};
        open = text.find("[[", close + 1);
    }
    return std::nullopt;
}

std::string destination_of(std::string_view target, std::string_view page_file,
                           const std::optional<SpaceLinks>& links) {
    if (!links) return std::string(target);
    auto parts = split_ref(target);
    if (!parts) return std::string(target);
    auto& [page, suffix] = *parts;
    // The target resolves relative to the linking page. With host prefix "/x", resolved file
    // "Notes/A.md" and suffix "#h" the result is "/x/Notes/A#h".
    ResolveResult result = resolve_path(normalize_path(page), page_file, links->index);
    if (!result.resolved) return std::string(target);
    std::string name = result.path.empty() ? std::string(page_file) : std::move(result.path);
    if (name.ends_with(".md")) name.resize(name.size() - 3);
    return links->host_prefix + "/" + name + suffix;
}

// --- Markdown -------------------------------------------------------------

void escape_attribute(std::string& out, std::string_view value) {
    // A single quote stays as it is, which is enough because the attributes below are written in
    // double quotes.
    append_html_escaped(out, value, HtmlQuotes::named_double_only);
}

using common::ascii::is_space;
using common::ascii::trim_end;

struct HeadingAttributes {
    std::string text;  // the heading text without the block
    std::optional<std::string> id;
    std::vector<std::string> classes;
};

// Splits "Title {#id .a .b}" into its text and attributes; nothing when the
// text does not end with a brace block.
std::optional<HeadingAttributes> split_heading_attributes(std::string_view text) {
    std::string_view trimmed = trim_end(text);
    if (!trimmed.ends_with('}')) return std::nullopt;
    // The last '{' opens the block, so earlier braces stay part of the heading text.
    auto open = trimmed.rfind('{');
    if (open == std::string_view::npos) return std::nullopt;
    HeadingAttributes attributes;
    attributes.text = std::string(trim_end(trimmed.substr(0, open)));
    // The 2 stands for the two braces. "Title {#a .b}" has 13 characters and its brace at 6, which
    // leaves the 5 characters "#a .b".
    std::string_view block = trimmed.substr(open + 1, trimmed.size() - open - 2);
    while (!block.empty()) {
        block = common::ascii::trim_start(block);
        std::size_t n = 0;
        while (n < block.size() && !is_space(block[n])) ++n;
        std::string_view word = block.substr(0, n);
        block.remove_prefix(n);
        // A later id replaces an earlier one, while classes add up. A lone "#" or "." has no name
        // and is dropped.
        if (word.size() > 1 && word.front() == '#') attributes.id = std::string(word.substr(1));
        if (word.size() > 1 && word.front() == '.') attributes.classes.emplace_back(word.substr(1));
    }
    return attributes;
}

// Freeing a node frees its children too, so one pointer to the document owns the whole tree.
struct NodeDeleter {
    void operator()(cmark_node* node) const { cmark_node_free(node); }
};
using NodePtr = std::unique_ptr<cmark_node, NodeDeleter>;

struct ParserDeleter {
    void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};

// Used for parsing and for both renderings, so headings come out like the rest. Without
// CMARK_OPT_UNSAFE the renderer would leave out raw HTML, including the blocks that
// apply_heading_attributes inserts.
constexpr int kOptions = CMARK_OPT_UNSAFE | CMARK_OPT_FOOTNOTES;

// Replaces a heading whose text ends in an attribute block by a raw HTML
// block holding the heading rendered with the id and class attributes. The
// inline parser may have split the block over several text nodes (at '_' for
// one), so the trailing run of text nodes is joined before the block is cut.
void apply_heading_attributes(cmark_node* heading, cmark_llist* extensions) {
    std::vector<cmark_node*> tail;
    for (cmark_node* n = cmark_node_last_child(heading);
         n != nullptr && cmark_node_get_type(n) == CMARK_NODE_TEXT; n = cmark_node_previous(n)) {
        // The walk runs backwards from the last child, so inserting at the front restores reading
        // order.
        tail.insert(tail.begin(), n);
    }
    if (tail.empty()) return;
    std::string joined;
    for (cmark_node* n : tail) joined += cmark_node_get_literal(n);
    auto attributes = split_heading_attributes(joined);
    // Nothing has been changed up to here, so a heading without a block stays an ordinary heading
    // node.
    if (!attributes) return;

    // cmark_node_free also unlinks the node, so the heading keeps just the children before the
    // run.
    for (cmark_node* n : tail) cmark_node_free(n);
    if (!attributes->text.empty()) {
        cmark_node* text = cmark_node_new(CMARK_NODE_TEXT);
        cmark_node_set_literal(text, attributes->text.c_str());
        cmark_node_append_child(heading, text);
    } else if (cmark_node* last = cmark_node_last_child(heading);
               last != nullptr && cmark_node_get_type(last) == CMARK_NODE_SOFTBREAK) {
        // When the block stands alone on the last line of a multi-line heading, the soft break
        // before it would otherwise remain as a line break in front of the closing tag.
        cmark_node_free(last);
    }

    char* rendered = cmark_render_html(heading, kOptions, extensions);
    std::string html = rendered;
    // cmark allocates the result with malloc and leaves it to the caller to free.
    std::free(rendered);
    // html is "<hN>…</hN>\n": put the attributes into the opening tag.
    std::string attrs;
    if (attributes->id) {
        attrs += " id=\"";
        escape_attribute(attrs, *attributes->id);
        attrs += '"';
    }
    if (!attributes->classes.empty()) {
        attrs += " class=\"";
        for (std::size_t i = 0; i < attributes->classes.size(); ++i) {
            if (i > 0) attrs += ' ';
            escape_attribute(attrs, attributes->classes[i]);
        }
        attrs += '"';
    }
    // Heading levels run from 1 to 6, so "<hN" has three characters and the attributes land just
    // before the '>'.
    html.insert(3, attrs);

    cmark_node* block = cmark_node_new(CMARK_NODE_HTML_BLOCK);
    cmark_node_set_literal(block, html.c_str());
    // The block takes the heading's place in the tree before the heading is freed, which keeps the
    // document order.
    cmark_node_insert_before(heading, block);
    cmark_node_free(heading);
}

}  // namespace

SpaceLinks SpaceLinks::create(const std::vector<std::string>& names, std::string host_prefix) {
    return SpaceLinks{.host_prefix = std::move(host_prefix),
                      .index = BasenameIndex::from_paths(names)};
}

std::string convert_wiki_links(std::string_view text, std::string_view page_file,
                               const std::optional<SpaceLinks>& links) {
    std::string out;
    out.reserve(text.size());
    // Everything before `copied` is already in `out`; the text from there to the next link is
    // copied unchanged.
    std::size_t copied = 0;
    for (auto link = next_wiki_link(text, 0); link; link = next_wiki_link(text, link->end)) {
        out.append(text.substr(copied, link->begin - copied));
        copied = link->end;
        std::string_view target = link->inner;
        std::string_view alias = link->inner;
        // Without links, "[[A|b]]" becomes "[b](<A>)". The angle brackets let a destination
        // contain spaces.
        if (auto bar = link->inner.find('|'); bar != std::string_view::npos) {
            target = link->inner.substr(0, bar);
            alias = link->inner.substr(bar + 1);
        }
        out += '[';
        out += alias;
        out += "](<";
        out += destination_of(target, page_file, links);
        out += ">)";
    }
    out.append(text.substr(copied));
    return out;
}

std::string render_markdown(std::string_view markdown) {
    static std::once_flag registered;
    // Threads rendering for the first time at once must not fill the shared registry together.
    std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

    const std::string text = common::unicode::to_valid_utf8_lossy(markdown);
    std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(kOptions));
    for (const char* name : {"table", "strikethrough", "tasklist"}) {
        if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(parser.get(), extension);
    }
    cmark_parser_feed(parser.get(), text.data(), text.size());
    NodePtr document(cmark_parser_finish(parser.get()));
    // The list belongs to the parser, so the parser has to live until the last rendering below.
    cmark_llist* extensions = cmark_parser_get_syntax_extensions(parser.get());

    // Headings are gathered first because replacing a node during the walk would leave the
    // iterator on freed memory. Headings do not nest, so freeing one leaves the other pointers
    // valid.
    std::vector<cmark_node*> headings;
    {
        cmark_iter* iter = cmark_iter_new(document.get());
        for (auto event = cmark_iter_next(iter); event != CMARK_EVENT_DONE;
             event = cmark_iter_next(iter)) {
            cmark_node* node = cmark_iter_get_node(iter);
            if (event == CMARK_EVENT_ENTER && cmark_node_get_type(node) == CMARK_NODE_HEADING)
                headings.push_back(node);
        }
        cmark_iter_free(iter);
    }
    for (cmark_node* heading : headings) apply_heading_attributes(heading, extensions);

    char* rendered = cmark_render_html(document.get(), kOptions, extensions);
    std::string html = rendered;
    std::free(rendered);
    return html;
}

}  // namespace tw::server
