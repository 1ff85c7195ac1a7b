/*
 * Checks the two text steps that turn a page into HTML. convert_wiki_links rewrites
 * [[target|alias]] into a Markdown link with an angle-bracket destination, looking the target up
 * in a SpaceLinks table when it is given one, and render_markdown turns Markdown into HTML. The
 * steps are tested apart, with exact output strings, yet some inputs of the second are what the
 * first produces. The order matters, because the renderer leaves [[Page]] as plain text.
 */
#include "server/ssr.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tw::server {
namespace {

struct WikiCase {
    // Becomes the last part of the test's name through the lambda at the end of the suite, so it
    // has to be unique there and made of letters, digits and underscores.
    std::string name;
    std::string text;
    // The page that holds the link. It serves an empty target, which links to the page itself, and
    // the choice between files of the same name. The cases spell it out even when it is index.md,
    // because expected follows it in the positional initialisers.
    std::string page = "index.md";
    std::string expected;
};

// Two files are called Alpha.md, which makes that name ambiguous. Projects/Alpha.md is listed
// before Archive/Alpha.md, so the case that expects the Archive one from index.md cannot pass by
// taking the first match in the list.
const std::vector<std::string> kFiles = {"Page.md",        "Projects/Alpha.md", "Archive/Alpha.md",
                                         "Notes/Today.md", "Release 1.0.md",    "image.png",
                                         "My Page.md",     "Docs/Guide.md"};

class WikiLinks : public ::testing::TestWithParam<WikiCase> {};

TEST_P(WikiLinks, ConvertsWithLinks) {
    const auto& c = GetParam();
    // The empty prefix makes resolved destinations start at the root: "Page" finds Page.md and
    // becomes /Page.
    EXPECT_EQ(convert_wiki_links(c.text, c.page, SpaceLinks::create(kFiles, "")), c.expected);
}

// A resolved target gets a leading slash, loses .md and takes the spelling of the file, so [[my
// page]] leads to /My Page. An unresolved one is written as typed, without the slash. "Release
// 1.0" counts as having an extension already, so it does not find "Release 1.0.md". In [[[Page]]
// the first two brackets open the link and the third joins the target, which is then "[Page" and
// matches no file.
INSTANTIATE_TEST_SUITE_P(
    Cases, WikiLinks,
    ::testing::Values(
        WikiCase{"HeadingSuffixIsKept", "[[Page#Heading]]", "index.md",
                 "[Page#Heading](</Page#Heading>)"},
        WikiCase{"AliasIsTheLinkText", "[[Page|the page]]", "index.md", "[the page](</Page>)"},
        WikiCase{"EmptyTargetLinksToTheOwnPage", "[[#Heading]]", "Notes/Today.md",
                 "[#Heading](</Notes/Today#Heading>)"},
        WikiCase{"MissingTargetKeepsItsText", "[[Missing]]", "index.md", "[Missing](<Missing>)"},
        WikiCase{"DigitsAfterDotAreAnExtension", "[[Release 1.0]]", "index.md",
                 "[Release 1.0](<Release 1.0>)"},
        WikiCase{"AngleBracketIsNotResolved", "[[a<b]]", "index.md", "[a<b](<a<b>)"},
        WikiCase{"EmptyAlias", "[[Page|]]", "index.md", "[](</Page>)"},
        WikiCase{"NoLinkLeavesTextUnchanged", "plain [text] and [[ ]x]] here", "index.md",
                 "plain [text] and [[ ]x]] here"},
        WikiCase{"EmptyBracketsAreNoLink", "[[]] and [[Page]]", "index.md",
                 "[[]] and [Page](</Page>)"},
        WikiCase{"AmbiguousPicksSharedFolder", "see [[Alpha]]", "Projects/Beta.md",
                 "see [Alpha](</Projects/Alpha>)"},
        WikiCase{"AmbiguousWithoutSharedFolderPicksByteOrder", "[[alpha]]", "index.md",
                 "[alpha](</Archive/Alpha>)"},
        WikiCase{"SpacesStayInsideAngleBrackets", "[[my page]]", "index.md",
                 "[my page](</My Page>)"},
        WikiCase{"FileWithExtension", "![[image.png]]", "index.md", "![image.png](</image.png>)"},
        WikiCase{"OnlyTheFirstBarSplits", "[[Page|a|b]]", "index.md", "[a|b](</Page>)"},
        WikiCase{"DollarSuffixIsKept", "[[Page|x]] [[Docs/Guide$blk]]", "index.md",
                 "[x](</Page>) [Docs/Guide$blk](</Docs/Guide$blk>)"},
        WikiCase{"LinkMaySpanLines", "[[Docs/\nGuide]]", "index.md",
                 "[Docs/\nGuide](<Docs/\nGuide>)"},
        WikiCase{"CodeIsNotExempt", "`[[Page]]`", "index.md", "`[Page](</Page>)`"},
        WikiCase{"ThirdOpeningBracketBelongsToTheTarget", "[[[Page]]", "index.md",
                 "[[Page](<[Page>)"},
        WikiCase{"AdjacentLinksDoNotOverlap", "[[Page]][[Page]]]", "index.md",
                 "[Page](</Page>)[Page](</Page>)]"},
        WikiCase{"NonAsciiTextAroundIsCopied", "é [[Page]] ü", "index.md", "é [Page](</Page>) ü"},
        // Hostile pages: what a failed "]" leaves behind is still scanned.
        WikiCase{"LinkAfterAFailedClose", "[[a]b [[Page]]", "index.md", "[[a]b [Page](</Page>)"},
        WikiCase{"RunOfOpeningBracketsBeforeOneClose", "[[[[[[a]", "index.md", "[[[[[[a]"},
        WikiCase{"RunOfOpeningBracketsBeforeALink", "[[[[[[Page]]", "index.md",
                 "[[[[[Page](<[[[[Page>)"},
        WikiCase{"RepeatedFailuresThenALink", "[[a]b[[a]b[[a]b[[Page]]", "index.md",
                 "[[a]b[[a]b[[a]b[Page](</Page>)"},
        WikiCase{"OpeningAfterTheFailedCloseIsALink", "[[x]][[]y]] [[a]][[Page]]", "index.md",
                 "[x](<x>)[[]y]] [a](<a>)[Page](</Page>)"},
        WikiCase{"OpenWithoutAnyClose", "[[Page [[Page", "index.md", "[[Page [[Page"}),
    [](const auto& info) { return info.param.name; });

// With no table nothing is looked up: Page#H stays as typed, where the same target would become
// /Page#H with the file list. Splitting at the bar still happens.
TEST(WikiLinksWithout, LinksKeepTheirTargetAsDestination) {
    EXPECT_EQ(convert_wiki_links("[[Some Page]] [[Page#H|x]]", "index.md", std::nullopt),
              "[Some Page](<Some Page>) [x](<Page#H>)");
}

TEST(WikiLinksWithout, HostPrefixLeadsResolvedDestinations) {
    // The prefix is put before the rooted path, so /Page becomes /space/Page. A target that finds
    // no file gets neither prefix nor slash.
    EXPECT_EQ(convert_wiki_links("[[Page]] [[Missing]]", "index.md",
                                 SpaceLinks::create(kFiles, "/space")),
              "[Page](</space/Page>) [Missing](<Missing>)");
}

struct MarkdownCase {
    std::string name;
    std::string markdown;
    std::string expected;
};

// Both suites below run through the one test of this fixture: the first holds syntax that is
// turned on or passed through, the second mostly syntax that has to stay plain text.
class Markdown : public ::testing::TestWithParam<MarkdownCase> {};

TEST_P(Markdown, RendersHtml) {
    const auto& c = GetParam();
    EXPECT_EQ(render_markdown(c.markdown), c.expected);
}

// The two angle-bracket cases take destinations of the shape convert_wiki_links writes: </My
// Page#H> becomes /My%20Page#H, while <a<b> does not parse as a destination. For headings, a brace
// block counts only when it is closed and ends the line. Its words starting with # set the id,
// those starting with a dot add classes, and others are dropped, so {#a #b key=v} leaves id="b"
// alone. Paragraphs keep their braces.
INSTANTIATE_TEST_SUITE_P(
    Enabled, Markdown,
    ::testing::Values(
        MarkdownCase{
            "Table", "| a | b |\n|---|--:|\n| 1 | 2 |\n",
            "<table>\n<thead>\n<tr>\n<th>a</th>\n<th align=\"right\">b</th>\n</tr>\n</thead>\n"
            "<tbody>\n<tr>\n<td>1</td>\n<td align=\"right\">2</td>\n</tr>\n</tbody>\n</table>\n"},
        MarkdownCase{"Strikethrough", "~~gone~~\n", "<p><del>gone</del></p>\n"},
        MarkdownCase{"TaskList", "- [x] done\n- [ ] open\n",
                     "<ul>\n<li><input type=\"checkbox\" checked=\"\" disabled=\"\" /> done</li>\n"
                     "<li><input type=\"checkbox\" disabled=\"\" /> open</li>\n</ul>\n"},
        MarkdownCase{"Footnote", "Text[^1].\n\n[^1]: Note.\n",
                     "<p>Text<sup class=\"footnote-ref\"><a href=\"#fn-1\" id=\"fnref-1\" "
                     "data-footnote-ref>1</a></sup>.</p>\n<section class=\"footnotes\" "
                     "data-footnotes>\n<ol>\n"
                     "<li id=\"fn-1\">\n<p>Note. <a href=\"#fnref-1\" class=\"footnote-backref\" "
                     "data-footnote-backref aria-label=\"Back to "
                     "content\">↩</a></p>\n</li>\n</ol>\n</section>\n"},
        MarkdownCase{"RawHtmlPassesThrough",
                     "<div class=\"x\">hi</div>\n\nand <span>inline</span>\n",
                     "<div class=\"x\">hi</div>\n<p>and <span>inline</span></p>\n"},
        MarkdownCase{"NoTagFilter", "<script>alert(1)</script>\n", "<script>alert(1)</script>\n"},
        MarkdownCase{"AngleLinkWithSpaces", "[My Page](</My Page#H>)\n",
                     "<p><a href=\"/My%20Page#H\">My Page</a></p>\n"},
        // The destination does not parse; "<b>" is then raw inline HTML.
        MarkdownCase{"BrokenAngleDestinationIsText", "[a<b](<a<b>)\n",
                     "<p>[a&lt;b](&lt;a<b>)</p>\n"},
        MarkdownCase{"HeadingIdAndClasses", "# Title {#top .big .red}\n",
                     "<h1 id=\"top\" class=\"big red\">Title</h1>\n"},
        MarkdownCase{"HeadingIdOnlySetext", "Title {#t}\n=====\n", "<h1 id=\"t\">Title</h1>\n"},
        MarkdownCase{"HeadingIdWithUnderscoreAndInlines", "## *Big* news {#big_news}\n",
                     "<h2 id=\"big_news\"><em>Big</em> news</h2>\n"},
        MarkdownCase{"HeadingLastIdWinsOtherWordsDropped", "### H {#a #b key=v}\n",
                     "<h3 id=\"b\">H</h3>\n"},
        MarkdownCase{"HeadingAttributeValuesAreEscaped", "# H {#a\"b .x&y}\n",
                     "<h1 id=\"a&quot;b\" class=\"x&amp;y\">H</h1>\n"},
        MarkdownCase{"HeadingWithoutBlockIsPlain", "# Set {x\n", "<h1>Set {x</h1>\n"},
        MarkdownCase{"BlockMidHeadingStays", "# a {#x} b\n", "<h1>a {#x} b</h1>\n"},
        MarkdownCase{"EmptyBlockIsRemoved", "# H {}\n", "<h1>H</h1>\n"},
        MarkdownCase{"BracesInParagraphStay", "text {#x}\n", "<p>text {#x}</p>\n"}),
    [](const auto& info) { return info.param.name; });

// Bare addresses, quotes, dashes, dollar signs and carets come out as typed, apart from HTML
// escaping. Two cases do produce markup: an address in angle brackets is a link in plain
// CommonMark, and a single tilde pair is already enough for strikethrough, so ~sub~ becomes <del>.
INSTANTIATE_TEST_SUITE_P(
    Disabled, Markdown,
    ::testing::Values(
        MarkdownCase{"NoBareUrlAutolink", "see www.example.com and https://example.com\n",
                     "<p>see www.example.com and https://example.com</p>\n"},
        MarkdownCase{"AngleAutolinkIsCommonMark", "<https://example.com>\n",
                     "<p><a href=\"https://example.com\">https://example.com</a></p>\n"},
        MarkdownCase{"NoSmartPunctuation", "\"quoted\" -- 'single' ...\n",
                     "<p>&quot;quoted&quot; -- 'single' ...</p>\n"},
        MarkdownCase{"NoWikiLinkSyntax", "[[Page]]\n", "<p>[[Page]]</p>\n"},
        MarkdownCase{"NoMathOrSuperscript", "$x$ and ^sup^ and ~sub~\n",
                     "<p>$x$ and ^sup^ and <del>sub</del></p>\n"}),
    [](const auto& info) { return info.param.name; });

TEST(Markdown, InvalidUtf8IsReplaced) {
    // The lone byte FF cannot occur in UTF-8. It comes out as EF BF BD, the encoding of U+FFFD,
    // and the text around it is kept.
    EXPECT_EQ(render_markdown("a\xff b\n"), "<p>a\xEF\xBF\xBD b</p>\n");
}

}  // namespace
}  // namespace tw::server
