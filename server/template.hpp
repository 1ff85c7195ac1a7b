// A small engine for the Jinja template syntax of the client bundle's pages
// (the index page, the sign-in pages). It covers what those pages use:
//
//   {{ expr }}                   prints a value, HTML-escaped unless marked safe
//   {% if expr %} … {% elif expr %} … {% else %} … {% endif %}
//   {% for name in expr %} … {% endfor %}   over a list (or a map's keys);
//                                inside, loop.index, loop.index0, loop.first,
//                                loop.last and loop.length
//   {# comment #}
//   {%- -%} {{- -}} {#- -#}      remove the white space before / after a tag
//
// Expressions: names, attribute access (a.b), string literals in single or
// double quotes, integers, true and false (also True and False), "not",
// "and", "or", "==", "!=", parentheses, the filters "safe" (mark as HTML)
// and "e" / "escape" (escape now, then mark as HTML), and the tests
// "is defined" and "is not defined". An undefined name or attribute is an
// undefined value: it prints as nothing and is false.
//
// As in Jinja, one trailing newline of the template source is dropped.
// Auto-escaping is always HTML: "&", "<", ">", '"' and "'" are replaced.
// A parsed Template is immutable and may be rendered from several threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tw::server {

// A value handed to a template. Text is plain (escaped when printed) unless
// made with `safe`.
class TemplateValue {
  public:
    struct Undefined {
        bool operator==(const Undefined&) const = default;
    };
    struct Text {
        std::string text;
        bool safe = false;
        bool operator==(const Text&) const = default;
    };
    using List = std::vector<TemplateValue>;
    using Map = std::vector<std::pair<std::string, TemplateValue>>;

    TemplateValue() = default;
    TemplateValue(bool value) : value_(value) {}
    TemplateValue(std::int64_t value) : value_(value) {}
    TemplateValue(int value) : value_(static_cast<std::int64_t>(value)) {}
    TemplateValue(std::string text) : value_(Text{std::move(text), false}) {}
    TemplateValue(const char* text) : value_(Text{text, false}) {}
    TemplateValue(List list) : value_(std::move(list)) {}
    TemplateValue(Map map) : value_(std::move(map)) {}

    // Text that is printed as it is.
    static TemplateValue safe(std::string html);

    using Variant = std::variant<Undefined, bool, std::int64_t, Text, List, Map>;
    const Variant& variant() const { return value_; }

    bool operator==(const TemplateValue&) const = default;

  private:
    Variant value_;
};

// Names and values a template is rendered with.
using TemplateContext = std::vector<std::pair<std::string, TemplateValue>>;

// Why a template did not parse or render; the message names the line.
struct TemplateError {
    std::string message;
};

class Template {
  public:
    static std::expected<Template, TemplateError> parse(std::string_view source);

    std::expected<std::string, TemplateError> render(const TemplateContext& context) const;

    struct Node;

  private:
    explicit Template(std::shared_ptr<const std::vector<Node>> nodes) : nodes_(std::move(nodes)) {}
    std::shared_ptr<const std::vector<Node>> nodes_;
};

// How quotes are escaped by append_html_escaped; '&', '<' and '>' always
// become "&amp;", "&lt;" and "&gt;".
enum class HtmlQuotes {
    numeric,            // '"' as "&#34;" and '\'' as "&#39;" (template output)
    named_double_only,  // '"' as "&quot;", '\'' kept (Markdown attributes)
    kept                // both kept (element content only, never an attribute)
};

// Appends `text` to `out`, HTML-escaped as `quotes` says.
void append_html_escaped(std::string& out, std::string_view text, HtmlQuotes quotes);

// The HTML-escaped text: "&amp;", "&lt;", "&gt;", "&#34;", "&#39;".
std::string html_escape(std::string_view text);

}  // namespace tw::server
