/*
 * Checks the template engine in its two stages: Template::parse turns source text into a template
 * or an error with a line number, and render fills it from a context. The render cases share one
 * fixture and one context, so a case is just a source and its exact output. Errors that the source
 * alone reveals are expected from parse; those that depend on the type of a value appear only in
 * render.
 */
#include "server/template.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::server {
namespace {

// The title holds all five characters that escaping changes. Nothing here is called "missing",
// which the cases rely on for undefined values, while "empty" is defined but counts as false.
// Adding or renaming a key can therefore change what a case proves.
TemplateContext context() {
    return {
        {"title", TemplateValue("Q&A <b>\"1\" 'x'</b>")},
        {"html", TemplateValue("<script>x()</script>")},
        {"ready", TemplateValue(true)},
        {"count", TemplateValue(3)},
        {"empty", TemplateValue("")},
        {"items", TemplateValue(TemplateValue::List{"a<", "b", "c"})},
        {"user", TemplateValue(TemplateValue::Map{{"name", TemplateValue("Ada")},
                                                  {"admin", TemplateValue(false)}})},
        {"marked", TemplateValue::safe("<i>ok</i>")},
    };
}

struct RenderCase {
    std::string name;
    std::string source;
    std::string expected;
};

class Renders : public ::testing::TestWithParam<RenderCase> {};

// Parsing and rendering are asserted apart, so a failing case shows which stage refused it and
// with what message.
TEST_P(Renders, Output) {
    const auto& c = GetParam();
    auto parsed = Template::parse(c.source);
    ASSERT_TRUE(parsed) << parsed.error().message;
    auto out = parsed->render(context());
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, c.expected);
}

// Plain values are escaped when printed, with quotes as &#34; and &#39;. The escape filter marks
// its result as done, so html|escape|e gives the same text as html|e, and a value made with
// TemplateValue::safe passes through |e unchanged. Inside a string literal "}}" does not close the
// tag. An attribute of an undefined value is itself undefined and prints nothing.
INSTANTIATE_TEST_SUITE_P(
    Printing, Renders,
    ::testing::Values(
        RenderCase{"PlainTextIsEscaped", "<h1>{{ title }}</h1>",
                   "<h1>Q&amp;A &lt;b&gt;&#34;1&#34; &#39;x&#39;&lt;/b&gt;</h1>"},
        RenderCase{"SafeFilterPrintsVerbatim", "{{ html|safe }}", "<script>x()</script>"},
        RenderCase{"EscapeFilterEscapesOnce", "{{ html|e }} {{ html | escape | e }}",
                   "&lt;script&gt;x()&lt;/script&gt; &lt;script&gt;x()&lt;/script&gt;"},
        RenderCase{"SafeValueFromTheCaller", "{{ marked }} {{ marked|e }}", "<i>ok</i> <i>ok</i>"},
        RenderCase{"UndefinedPrintsNothing", "[{{ missing }}][{{ user.missing }}][{{ missing.x }}]",
                   "[][][]"},
        RenderCase{"NumbersBooleansAndLiterals",
                   "{{ count }} {{ ready }} {{ 'a\"b' }} {{ \"}}\" }} {{ 42 }}",
                   "3 True a&#34;b }} 42"},
        RenderCase{"AttributeAccess", "{{ user.name }}", "Ada"},
        RenderCase{"TextWithoutTagsIsKept", "a { b } {x} %} #} }}", "a { b } {x} %} #} }}"},
        RenderCase{"OneTrailingNewlineIsDropped", "line\n\n", "line\n"},
        RenderCase{"CommentsLeaveNothing", "a{# note {{ x }} #}b", "ab"}),
    [](const auto& info) { return info.param.name; });

// "and" and "or" return one of their operands: the empty string or 'x' prints x, not True. Map
// keys come in the order the context lists them, name before admin. In nested loops "loop" means
// the inner one: its first pass prints the outer item once, giving a<, b and c, whereas the outer
// loop's "first" would give a< three times. A loop variable hides a context key of the same name
// only until endfor.
INSTANTIATE_TEST_SUITE_P(
    Blocks, Renders,
    ::testing::Values(
        RenderCase{"IfElifElse",
                   "{% if missing %}1{% elif empty %}2{% elif count == 3 %}3{% else %}4{% endif %}",
                   "3"},
        RenderCase{"ElseBranch", "{% if not ready %}no{% else %}yes{% endif %}", "yes"},
        RenderCase{"BooleanOperators",
                   "{{ ready and user.admin }}|{{ empty or 'x' }}|{% if (ready or missing) and not "
                   "user.admin %}ok{% endif %}",
                   "False|x|ok"},
        RenderCase{"DefinedTests",
                   "{{ empty is defined }} {{ missing is defined }} {{ user.missing is not "
                   "defined }} {{ not missing is defined }} {{ html|e is defined }}",
                   "True False True True True"},
        RenderCase{"DefinedGuardsAnOptionalValue",
                   "{% if user is defined and user.name is defined %}{{ user.name }}{% endif %}"
                   "{% if missing is defined %}x{% endif %}",
                   "Ada"},
        RenderCase{"StringComparison",
                   "{% if user.name != 'Bob' and user.name == \"Ada\" %}ok{% endif %}", "ok"},
        RenderCase{"ForOverList",
                   "{% for i in items %}{{ loop.index }}:{{ i }}{% if not loop.last %},{% endif "
                   "%}{% endfor %}",
                   "1:a&lt;,2:b,3:c"},
        RenderCase{"ForOverMapKeysAndUndefined",
                   "{% for k in user %}{{ k }};{% endfor %}{% for x in missing %}x{% endfor %}",
                   "name;admin;"},
        RenderCase{"LoopVariableIsScoped", "{% for title in items %}{% endfor %}{{ title|safe }}",
                   "Q&A <b>\"1\" 'x'</b>"},
        RenderCase{"NestedLoops",
                   "{% for a in items %}{% for b in items %}{% if loop.first %}{{ a|safe }}{% "
                   "endif %}{% endfor %}{% endfor %}",
                   "a<bc"}),
    [](const auto& info) { return info.param.name; });

// A dash trims white space, newlines included, on its own side of the tag only. In the list case
// "{%- for" removes the line break and indent before the loop, the text after "%}" is kept, and
// "{%- endfor" trims the end of the body, so each pass adds a line break, the indent and one item.
INSTANTIATE_TEST_SUITE_P(
    WhiteSpace, Renders,
    ::testing::Values(
        RenderCase{"BlockTagsStripBothSides",
                   "<ul>\n  {%- for i in items %}\n  <li>{{ i|safe }}</li>\n  {%- endfor %}\n</ul>",
                   "<ul>\n  <li>a<</li>\n  <li>b</li>\n  <li>c</li>\n</ul>"},
        RenderCase{"StripAfter", "{% if ready -%}\n\n   yes\n{%- endif %}", "yes"},
        RenderCase{"PrintStrip", "a  {{- count -}}  b", "a3b"},
        RenderCase{"CommentStrip", "a\n{#- c -#}\nb", "ab"},
        RenderCase{"WithoutMarksNothingIsTrimmed", "{% if ready %}\n x \n{% endif %}", "\n x \n"}),
    [](const auto& info) { return info.param.name; });

TEST(TemplateParse, ErrorsNameTheProblem) {
    struct Case {
        std::string source;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"{{ title ", "line 1: unexpected end of template: tag not closed"},
        {"a\n{% if ready %}x", "line 2: unexpected end of template: block not closed"},
        {"{% for i in items %}", "line 1: unexpected end of template: block not closed"},
        {"x\n\n{% endif %}", "line 3: unexpected 'endif'"},
        {"{% block body %}{% endblock %}", "line 1: unknown tag 'block'"},
        {"{{ title|upper }}", "line 1: no filter named 'upper'"},
        {"{{ title is none }}", "line 1: no test named 'none'"},
        {"{{ title is }}", "line 1: expected a test name"},
        {"{{ }}", "line 1: expected an expression"},
        {"{{ a b }}", "line 1: unexpected 'b'"},
        {"{{ 'open }}", "line 1: unexpected end of template: tag not closed"},
        {"{{ a + b }}", "line 1: unexpected character '+'"},
        {"{% for in items %}{% endfor %}", "line 1: expected 'in'"},
        {"{% if %}{% endif %}", "line 1: expected an expression"},
        {"{# open", "line 1: unexpected end of template: tag not closed"},
    };
    for (const auto& c : cases) {
        auto parsed = Template::parse(c.source);
        ASSERT_FALSE(parsed) << c.source;
        EXPECT_EQ(parsed.error().message, c.message) << c.source;
    }
}

TEST(TemplateRender, PrintingAListOrIteratingTextFails) {
    // Both sources are valid syntax and have to parse: that items is a list and title is text is
    // known only once the context is there. The error text is left open.
    for (std::string source : {"{{ items }}", "{% for c in title %}{% endfor %}"}) {
        auto parsed = Template::parse(source);
        ASSERT_TRUE(parsed) << source;
        EXPECT_FALSE(parsed->render(context())) << source;
    }
}

}  // namespace
}  // namespace tw::server
