/*
 * Compiles a small template language into a tree and renders that tree with a context of values.
 * Template::parse sends the source through lex, which cuts it into text and tags, and through
 * Parser, which builds nested nodes; tokenize and ExprParser turn the expressions inside tags into
 * Expr trees. Template::render walks the nodes with a fresh Renderer, whose stack of scopes
 * resolves names. Errors are returned as values with a line number, and the first one ends the
 * work. Printed text is HTML-escaped unless it is marked as finished HTML.
 */
#include "server/template.hpp"

#include <cctype>
#include <optional>

#include "server-common/ascii.hpp"

namespace tw::server {

// --- Syntax tree -----------------------------------------------------------

namespace {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

// One node of an expression tree; `kind` decides which other fields count. Attribute, Not, Filter
// and Defined keep their operand in `left` and leave `right` null, so check the kind before
// following `right`.
struct Expr {
    enum class Kind { Literal, Name, Attribute, Not, And, Or, Equal, NotEqual, Filter, Defined };
    explicit Expr(Kind k, TemplateValue value = {}, std::string n = {}, ExprPtr l = nullptr,
                  ExprPtr r = nullptr)
        : kind(k),
          literal(std::move(value)),
          name(std::move(n)),
          left(std::move(l)),
          right(std::move(r)) {}

    Kind kind;
    TemplateValue literal;  // Literal
    std::string name;       // Name, Attribute, Filter
    bool negated = false;   // Defined: "is not defined"
    ExprPtr left;           // operand
    ExprPtr right;          // second operand of And, Or, Equal, NotEqual
};

}  // namespace

// One step of a parsed template. Child nodes are held by value, so a node owns its subtree, while
// a copy of a node shares the expressions through their shared pointers.
struct Template::Node {
    enum class Kind { Text, Print, If, For };
    Node(Kind k, int l, std::string t = {}) : kind(k), line(l), text(std::move(t)) {}

    Kind kind;
    // Where the text or tag begins; errors found while rendering a Print or For node report it.
    int line = 1;
    std::string text;            // Text
    std::shared_ptr<Expr> expr;  // Print, For (the sequence)
    // Condition and body of the "if" and of each "elif", in source order, because the first true
    // condition wins.
    std::vector<std::pair<std::shared_ptr<Expr>, std::vector<Node>>> branches;  // If
    std::vector<Node> otherwise;                                                // If: else
    std::string variable;                                                       // For
    std::vector<Node> body;                                                     // For
};

namespace {

using Node = Template::Node;

std::unexpected<TemplateError> fail(int line, std::string_view what) {
    return std::unexpected(
        TemplateError{"line " + std::to_string(line) + ": " + std::string(what)});
}

using common::ascii::is_space;
using common::ascii::trim_start;
// The cast is needed because std::isalpha is undefined for negative values, which bytes above 127
// have where char is signed.
bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// --- Lexing of the source into text and tags --------------------------------

struct Piece {
    enum class Kind { Text, Print, Statement };
    Kind kind;
    std::string text;  // the text, or the tag's inside without the strip marks
    // The line on which the piece begins, also for a tag that spans several lines.
    int line;
    // Set by a '-' right after the opening mark: white space at the end of the preceding text
    // goes.
    bool strip_before = false;
    // Set by a '-' right before the closing mark: white space at the start of the following text
    // goes.
    bool strip_after = false;
};

// The end of a tag whose inside starts at `pos`: the position of `closer`,
// skipping quoted strings.
std::optional<std::size_t> find_tag_end(std::string_view source, std::size_t pos,
                                        std::string_view closer) {
    while (pos < source.size()) {
        char c = source[pos];
        // A closer inside quotes does not count: in {{ "}}" }} the tag ends at the second "}}".
        if (c == '"' || c == '\'') {
            // A backslash takes the next character with it, so an escaped quote does not end the
            // string. The step of two may pass the end of the source, which the check after the
            // loop treats as an unclosed string.
            ++pos;
            while (pos < source.size() && source[pos] != c) pos += source[pos] == '\\' ? 2 : 1;
            if (pos >= source.size()) return std::nullopt;
            ++pos;
        } else if (source.substr(pos, closer.size()) == closer) {
            return pos;
        } else {
            ++pos;
        }
    }
    return std::nullopt;
}

int count_lines(std::string_view text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// Works in two passes: the first cuts the source into pieces, the second applies the strip marks.
// They cannot be one pass, because a mark at the end of a tag concerns text that has not been read
// yet.
std::expected<std::vector<Piece>, TemplateError> lex(std::string_view source) {
    std::vector<Piece> pieces;
    std::size_t pos = 0;
    int line = 1;
    while (pos < source.size()) {
        std::size_t open = pos;
        // A '{' opens a tag only when '{', '%' or '#' follows; otherwise it is text and the search
        // goes on behind it. In "a { b {{ x }}" the brace at 2 is passed over and the tag opens at
        // 6. A '{' as the last character is text too.
        for (;;) {
            open = source.find('{', open);
            if (open == std::string_view::npos || open + 1 >= source.size()) {
                open = std::string_view::npos;
                break;
            }
            char k = source[open + 1];
            if (k == '{' || k == '%' || k == '#') break;
            ++open;
        }
        std::string_view text =
            source.substr(pos, open == std::string_view::npos ? open : open - pos);
        if (!text.empty()) pieces.push_back({Piece::Kind::Text, std::string(text), line});
        // `line` must move past the text before the tag is read, so that the tag's piece and its
        // errors get the line of the opening mark.
        line += count_lines(text);
        if (open == std::string_view::npos) break;

        char kind = source[open + 1];
        std::string_view closer = kind == '{' ? "}}" : kind == '%' ? "%}" : "#}";
        std::size_t inside = open + 2;
        std::optional<std::size_t> close;
        // Comments are searched without regard to quotes, so an apostrophe in one does not hide
        // its end.
        if (kind == '#') {
            auto at = source.find(closer, inside);
            if (at != std::string_view::npos) close = at;
        } else {
            close = find_tag_end(source, inside, closer);
        }
        if (!close) return fail(line, "unexpected end of template: tag not closed");
        std::string_view body = source.substr(inside, *close - inside);
        // A comment is labelled Statement for the moment; it is relabelled or dropped below and
        // does not reach the parser as a statement.
        Piece piece{kind == '{' ? Piece::Kind::Print : Piece::Kind::Statement, {}, line};
        // The marks must touch the braces. A body of just "-" sets strip_before alone, since
        // removing it leaves nothing for the second test.
        if (body.starts_with('-')) {
            piece.strip_before = true;
            body.remove_prefix(1);
        }
        if (body.ends_with('-')) {
            piece.strip_after = true;
            body.remove_suffix(1);
        }
        piece.text = std::string(body);
        // Counts the line breaks inside the tag as well, or the line numbers after a multi-line
        // tag would be too low.
        line += count_lines(source.substr(open, *close + 2 - open));
        pos = *close + 2;
        if (kind == '#') {
            // A comment leaves nothing but its strip marks.
            if (piece.strip_before || piece.strip_after) {
                // An empty text piece carries the marks to the second pass, where they act on the
                // neighbours of the comment.
                piece.kind = Piece::Kind::Text;
                piece.text.clear();
                pieces.push_back(std::move(piece));
            }
            continue;
        }
        pieces.push_back(std::move(piece));
    }

    // Only a directly adjacent text piece is trimmed, so stripping stops at the next tag. In "a
    // {%- if x %}" the text "a " becomes "a". A piece trimmed to nothing stays in the list, and
    // parse_until passes over it.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i].strip_before && i > 0 && pieces[i - 1].kind == Piece::Kind::Text) {
            auto& t = pieces[i - 1].text;
            while (!t.empty() && is_space(t.back())) t.pop_back();
        }
        if (pieces[i].strip_after && i + 1 < pieces.size() &&
            pieces[i + 1].kind == Piece::Kind::Text) {
            auto& t = pieces[i + 1].text;
            std::size_t n = 0;
            while (n < t.size() && is_space(t[n])) ++n;
            t.erase(0, n);
        }
    }
    return pieces;
}

// --- Expressions ------------------------------------------------------------

struct Token {
    enum class Kind { Name, String, Integer, Op, End };
    Kind kind;
    // For a String the decoded value without its quotes; empty for End.
    std::string text;
};

// Turns the inside of a tag into tokens. Words such as "and" or "is" come out as plain names, and
// the parser decides what they mean. There is no minus sign, so "-1" is refused as an unexpected
// character.
std::expected<std::vector<Token>, std::string> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (is_space(c)) {
            ++i;
        } else if (is_name_start(c)) {
            std::size_t start = i;
            while (i < text.size() && is_name_char(text[i])) ++i;
            tokens.push_back({Token::Kind::Name, std::string(text.substr(start, i - start))});
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            std::size_t start = i;
            while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
            tokens.push_back({Token::Kind::Integer, std::string(text.substr(start, i - start))});
        } else if (c == '"' || c == '\'') {
            std::string value;
            ++i;
            while (i < text.size() && text[i] != c) {
                // \n, \t and \r become control characters and any other escaped character stands
                // for itself, so \' gives a quote. A backslash at the very end is kept as it is,
                // and the string is then reported as unterminated.
                if (text[i] == '\\' && i + 1 < text.size()) {
                    char e = text[++i];
                    value += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
                } else {
                    value += text[i];
                }
                ++i;
            }
            if (i >= text.size()) return std::unexpected("unterminated string");
            ++i;
            tokens.push_back({Token::Kind::String, std::move(value)});
        } else if (text.substr(i, 2) == "==" || text.substr(i, 2) == "!=") {
            tokens.push_back({Token::Kind::Op, std::string(text.substr(i, 2))});
            i += 2;
        } else if (c == '.' || c == '|' || c == '(' || c == ')') {
            tokens.push_back({Token::Kind::Op, std::string(1, c)});
            ++i;
        } else {
            return std::unexpected("unexpected character '" + std::string(1, c) + "'");
        }
    }
    // The parser relies on this final token to stop; it reads the current token without checking
    // bounds.
    tokens.push_back({Token::Kind::End, {}});
    return tokens;
}

// Recursive descent with one method per level of binding, from loosest to tightest: or, and, not,
// comparison, filters with "is", and primaries with their attributes. So "a or b and c" groups as
// a or (b and c), and "not a == b" negates the comparison. The token list must end with End.
class ExprParser {
  public:
    explicit ExprParser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    std::expected<ExprPtr, std::string> parse_all() {
        auto expr = parse_or();
        if (!expr) return expr;
        // Left-over tokens are an error: "a b" fails at 'b', and "a == b == c" fails at the second
        // "==", because a comparison takes just two operands.
        if (peek().kind != Token::Kind::End)
            return std::unexpected("unexpected '" + peek().text + "'");
        return expr;
    }

    // The rest of the tokens is ignored; for "name in expr" the caller
    // consumes the head first.
    const Token& peek() const { return tokens_[pos_]; }
    // Does not move past the final End token, so peek stays in range however often this is called.
    Token take() { return tokens_[pos_ == tokens_.size() - 1 ? pos_ : pos_++]; }

  private:
    // Checking the kind keeps a quoted 'and' from being taken for the operator.
    bool at_word(std::string_view word) const {
        return peek().kind == Token::Kind::Name && peek().text == word;
    }
    bool at_op(std::string_view op) const {
        return peek().kind == Token::Kind::Op && peek().text == op;
    }

    // Also builds the nodes with one operand, which pass a null `right`; filter and attribute
    // names and the negation are set afterwards by the caller.
    static ExprPtr binary(Expr::Kind kind, ExprPtr left, ExprPtr right) {
        auto e = std::make_unique<Expr>(kind, TemplateValue(), std::string(), std::move(left),
                                        std::move(right));
        return e;
    }

    std::expected<ExprPtr, std::string> parse_or() {
        auto left = parse_and();
        // `left` is tested for success here, not for a null pointer; on an error the loop is
        // skipped and the error returned. Chains group to the left: "a or b or c" is (a or b) or
        // c.
        while (left && at_word("or")) {
            take();
            auto right = parse_and();
            if (!right) return right;
            left = binary(Expr::Kind::Or, std::move(*left), std::move(*right));
        }
        return left;
    }

    std::expected<ExprPtr, std::string> parse_and() {
        auto left = parse_not();
        while (left && at_word("and")) {
            take();
            auto right = parse_not();
            if (!right) return right;
            left = binary(Expr::Kind::And, std::move(*left), std::move(*right));
        }
        return left;
    }

    std::expected<ExprPtr, std::string> parse_not() {
        if (at_word("not")) {
            take();
            // Calling itself allows repeated negation such as "not not x".
            auto operand = parse_not();
            if (!operand) return operand;
            return binary(Expr::Kind::Not, std::move(*operand), nullptr);
        }
        return parse_compare();
    }

    std::expected<ExprPtr, std::string> parse_compare() {
        auto left = parse_filtered();
        if (left && (at_op("==") || at_op("!="))) {
            auto kind = take().text == "==" ? Expr::Kind::Equal : Expr::Kind::NotEqual;
            auto right = parse_filtered();
            if (!right) return right;
            left = binary(kind, std::move(*left), std::move(*right));
        }
        return left;
    }

    // Filters bind tighter than a comparison, so "a == b | e" compares a with the escaped b. The
    // test comes after the filters and may appear once; "x is defined | e" needs parentheses
    // around the test.
    std::expected<ExprPtr, std::string> parse_filtered() {
        auto value = parse_primary();
        while (value && at_op("|")) {
            take();
            if (peek().kind != Token::Kind::Name) return std::unexpected("expected a filter name");
            std::string name = take().text;
            // Filter and test names are checked while parsing, so an unknown one fails even in a
            // branch that is never rendered.
            if (name != "safe" && name != "e" && name != "escape")
                return std::unexpected("no filter named '" + name + "'");
            auto e = binary(Expr::Kind::Filter, std::move(*value), nullptr);
            e->name = std::move(name);
            value = std::move(e);
        }
        if (value && at_word("is")) {
            take();
            const bool negated = at_word("not");
            if (negated) take();
            if (peek().kind != Token::Kind::Name) return std::unexpected("expected a test name");
            std::string name = take().text;
            if (name != "defined") return std::unexpected("no test named '" + name + "'");
            auto e = binary(Expr::Kind::Defined, std::move(*value), nullptr);
            e->negated = negated;
            value = std::move(e);
        }
        return value;
    }

    std::expected<ExprPtr, std::string> parse_primary() {
        Token token = take();
        ExprPtr expr;
        switch (token.kind) {
            case Token::Kind::String:
                expr = std::make_unique<Expr>(Expr::Kind::Literal, TemplateValue(token.text));
                break;
            case Token::Kind::Integer: {
                std::int64_t n = 0;
                for (char c : token.text) {
                    // Leaves room for the largest next digit, so n * 10 + 9 cannot overflow. The
                    // largest integer accepted is 9223372036854775799.
                    if (n > (INT64_MAX - 9) / 10) return std::unexpected("integer too large");
                    n = n * 10 + (c - '0');
                }
                expr = std::make_unique<Expr>(Expr::Kind::Literal, TemplateValue(n));
                break;
            }
            case Token::Kind::Name:
                if (token.text == "true" || token.text == "True" || token.text == "false" ||
                    token.text == "False") {
                    bool b = token.text == "true" || token.text == "True";
                    expr = std::make_unique<Expr>(Expr::Kind::Literal, TemplateValue(b));
                } else if (token.text == "not" || token.text == "and" || token.text == "or" ||
                           token.text == "in") {
                    // Reports a misplaced operator where it stands: "a and or b" fails at 'or'
                    // instead of looking up a variable of that name.
                    return std::unexpected("unexpected '" + token.text + "'");
                } else {
                    expr = std::make_unique<Expr>(Expr::Kind::Name, TemplateValue(), token.text);
                }
                break;
            case Token::Kind::Op:
                if (token.text == "(") {
                    // Starts again at the loosest level, so parentheses can hold any expression.
                    auto inner = parse_or();
                    if (!inner) return inner;
                    if (!at_op(")")) return std::unexpected("expected ')'");
                    take();
                    expr = std::move(*inner);
                    break;
                }
                return std::unexpected("unexpected '" + token.text + "'");
            case Token::Kind::End:
                return std::unexpected("expected an expression");
        }
        // "a.b.c" becomes attribute c of attribute b of a. Attributes are taken before filters, so
        // "a.b | e" escapes the value of a.b. "1.5" fails here, because 5 is not a name.
        while (at_op(".")) {
            take();
            if (peek().kind != Token::Kind::Name)
                return std::unexpected("expected an attribute name");
            auto e = binary(Expr::Kind::Attribute, std::move(expr), nullptr);
            e->name = take().text;
            expr = std::move(e);
        }
        return expr;
    }

    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
};

// Adds the line of the tag to the plain error texts of tokenize and ExprParser. An empty text
// fails with "expected an expression", which is how an empty print tag or an "if" without a
// condition is refused.
std::expected<std::shared_ptr<Expr>, TemplateError> parse_expression(std::string_view text,
                                                                     int line) {
    auto tokens = tokenize(text);
    if (!tokens) return fail(line, tokens.error());
    ExprParser parser(std::move(*tokens));
    auto expr = parser.parse_all();
    if (!expr) return fail(line, expr.error());
    return std::shared_ptr<Expr>(std::move(*expr));
}

// --- Statements -------------------------------------------------------------

// The tag's first word and the rest.
std::pair<std::string, std::string_view> split_tag(std::string_view text) {
    // The returned rest is a view into the given text, so that text must stay alive. " if x "
    // gives "if" and "x"; a tag that does not begin with a name character gives an empty word.
    text = common::ascii::trim(text);
    std::size_t n = 0;
    while (n < text.size() && is_name_char(text[n])) ++n;
    std::string_view rest = trim_start(text.substr(n));
    return {std::string(text.substr(0, n)), rest};
}

// Builds the nodes by recursive descent over the pieces; the methods share `pos_`. parse_until
// stops on an end tag without passing it, while parse_if and parse_for start on their opening tag
// and leave `pos_` behind their closing one. The pieces are not changed while parsing, so
// references and views into them stay valid.
class Parser {
  public:
    explicit Parser(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}

    std::expected<std::vector<Node>, TemplateError> parse_document() {
        auto nodes = parse_until({});
        if (!nodes) return std::unexpected(nodes.error());
        if (pos_ < pieces_.size()) {
            const Piece& p = pieces_[pos_];
            return fail(p.line, "unexpected '" + split_tag(p.text).first + "'");
        }
        return nodes;
    }

  private:
    // Nodes up to (not including) a statement whose first word is one of
    // `ends`, or the end of the source.
    std::expected<std::vector<Node>, TemplateError> parse_until(
        std::initializer_list<std::string_view> ends) {
        std::vector<Node> nodes;
        while (pos_ < pieces_.size()) {
            const Piece& piece = pieces_[pos_];
            if (piece.kind == Piece::Kind::Text) {
                if (!piece.text.empty())
                    nodes.emplace_back(Node::Kind::Text, piece.line, piece.text);
                ++pos_;
                continue;
            }
            if (piece.kind == Piece::Kind::Print) {
                auto expr = parse_expression(piece.text, piece.line);
                if (!expr) return std::unexpected(expr.error());
                Node node(Node::Kind::Print, piece.line);
                node.expr = std::move(*expr);
                nodes.push_back(std::move(node));
                ++pos_;
                continue;
            }
            auto [word, rest] = split_tag(piece.text);
            // Awaited end words come first. The same words would otherwise be refused below, which
            // is what happens to an "endfor" inside an open "if".
            for (auto end : ends) {
                if (word == end) return nodes;
            }
            if (word == "if") {
                auto node = parse_if(std::string(rest), piece.line);
                if (!node) return std::unexpected(node.error());
                nodes.push_back(std::move(*node));
            } else if (word == "for") {
                auto node = parse_for(rest, piece.line);
                if (!node) return std::unexpected(node.error());
                nodes.push_back(std::move(*node));
            } else if (word == "elif" || word == "else" || word == "endif" || word == "endfor") {
                return fail(piece.line, "unexpected '" + word + "'");
            } else {
                return fail(piece.line, "unknown tag '" + word + "'");
            }
        }
        // Reaching the end of the source is fine only for the document itself; within a block the
        // closing tag is absent. The error names the line of the last piece, not that of the
        // block's opening tag.
        if (ends.size() != 0)
            return fail(pieces_.empty() ? 1 : pieces_.back().line,
                        "unexpected end of template: block not closed");
        return nodes;
    }

    // Each turn of the loop reads one condition with its body. An "if" followed by an "elif" and
    // an "else" gives two entries in `branches` and fills `otherwise`.
    std::expected<Node, TemplateError> parse_if(std::string condition, int line) {
        Node node(Node::Kind::If, line);
        ++pos_;
        for (;;) {
            auto expr = parse_expression(condition, line);
            if (!expr) return std::unexpected(expr.error());
            auto body = parse_until({"elif", "else", "endif"});
            if (!body) return std::unexpected(body.error());
            node.branches.emplace_back(std::move(*expr), std::move(*body));
            // There is a piece at `pos_`, because parse_until succeeds with end words only when it
            // has stopped on one of them.
            const Piece& piece = pieces_[pos_];
            auto [word, rest] = split_tag(piece.text);
            ++pos_;
            if (word == "elif") {
                // `line` moves along with the condition, so an error in it names the line of the
                // "elif".
                condition = std::string(rest);
                line = piece.line;
                continue;
            }
            if (word == "else") {
                if (!rest.empty()) return fail(piece.line, "unexpected text after 'else'");
                auto otherwise = parse_until({"endif"});
                if (!otherwise) return std::unexpected(otherwise.error());
                node.otherwise = std::move(*otherwise);
                // Passes the "endif" after an else body; without an "else" it was already passed
                // above.
                ++pos_;
            }
            return node;
        }
    }

    // Reads the loop head by hand, because the expression grammar has no "in" operator. There is
    // one loop variable: "for k, v in m" fails with "expected 'in'".
    std::expected<Node, TemplateError> parse_for(std::string_view rest, int line) {
        Node node(Node::Kind::For, line);
        std::size_t n = 0;
        while (n < rest.size() && is_name_char(rest[n])) ++n;
        if (n == 0 || !is_name_start(rest[0])) return fail(line, "expected a loop variable");
        node.variable = std::string(rest.substr(0, n));
        rest.remove_prefix(n);
        rest = trim_start(rest);
        // White space or the end must follow, so "inside" is not taken for "in". A head that ends
        // after "in" passes this test and fails in parse_expression.
        if (!rest.starts_with("in") || (rest.size() > 2 && !is_space(rest[2])))
            return fail(line, "expected 'in'");
        auto sequence = parse_expression(rest.substr(2), line);
        if (!sequence) return std::unexpected(sequence.error());
        node.expr = std::move(*sequence);
        ++pos_;
        auto body = parse_until({"endfor"});
        if (!body) return std::unexpected(body.error());
        node.body = std::move(*body);
        ++pos_;
        return node;
    }

    std::vector<Piece> pieces_;
    std::size_t pos_ = 0;
};

// --- Rendering --------------------------------------------------------------

using Scope = std::vector<std::pair<std::string, TemplateValue>>;

// Writes nodes to a string. The lowest scope holds a copy of the context, and each running loop
// adds one scope on top.
class Renderer {
  public:
    explicit Renderer(const TemplateContext& context) { scopes_.push_back(context); }

    // Appends to `out` and calls itself for nested bodies. After an error `out` keeps what was
    // written so far, and Template::render throws it away.
    std::expected<void, TemplateError> render(const std::vector<Node>& nodes, std::string& out) {
        for (const Node& node : nodes) {
            switch (node.kind) {
                case Node::Kind::Text:
                    out += node.text;
                    break;
                case Node::Kind::Print: {
                    auto printed = print(evaluate(*node.expr), node.line);
                    if (!printed) return std::unexpected(printed.error());
                    out += *printed;
                    break;
                }
                case Node::Kind::If: {
                    // Without an "else" this list is empty, so an "if" with no true condition
                    // writes nothing. Conditions after the first true one are not evaluated.
                    const std::vector<Node>* chosen = &node.otherwise;
                    for (const auto& [condition, body] : node.branches) {
                        if (truthy(evaluate(*condition))) {
                            chosen = &body;
                            break;
                        }
                    }
                    if (auto r = render(*chosen, out); !r) return r;
                    break;
                }
                case Node::Kind::For:
                    if (auto r = render_for(node, out); !r) return r;
                    break;
            }
        }
        return {};
    }

  private:
    std::expected<void, TemplateError> render_for(const Node& node, std::string& out) {
        TemplateValue sequence = evaluate(*node.expr);
        TemplateValue::List items;
        const auto& v = sequence.variant();
        if (const auto* list = std::get_if<TemplateValue::List>(&v)) {
            items = *list;
        } else if (const auto* map = std::get_if<TemplateValue::Map>(&v)) {
            // A map is iterated by its keys. An undefined value falls through as an empty
            // sequence, while text, numbers and booleans are refused.
            for (const auto& [key, value] : *map) items.emplace_back(key);
        } else if (!std::holds_alternative<TemplateValue::Undefined>(v)) {
            return fail(node.line, "value is not iterable");
        }
        const auto length = static_cast<std::int64_t>(items.size());
        for (std::int64_t i = 0; i < length; ++i) {
            // In the second of three rounds index is 2, index0 is 1, first and last are false and
            // length is 3.
            TemplateValue::Map loop{
                {"index", TemplateValue(i + 1)},   {"index0", TemplateValue(i)},
                {"first", TemplateValue(i == 0)},  {"last", TemplateValue(i + 1 == length)},
                {"length", TemplateValue(length)},
            };
            // An inner loop hides the outer "loop" and any outer variable of the same name until
            // its scope is popped.
            scopes_.push_back({{node.variable, items[static_cast<std::size_t>(i)]},
                               {"loop", TemplateValue(std::move(loop))}});
            auto r = render(node.body, out);
            // Popped before the result is checked, so the scopes stay balanced on an error too.
            scopes_.pop_back();
            if (!r) return r;
        }
        return {};
    }

    // Searches from the innermost scope outwards. An unknown name is not an error; it gives a
    // default-constructed value.
    TemplateValue lookup(const std::string& name) const {
        for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope) {
            for (const auto& [key, value] : *scope) {
                if (key == name) return value;
            }
        }
        return {};
    }

    // Something that is not a map, or a missing key, also gives a default-constructed value, so a
    // chain like "a.b.c" does not fail part way.
    static TemplateValue attribute(const TemplateValue& value, const std::string& name) {
        if (const auto* map = std::get_if<TemplateValue::Map>(&value.variant())) {
            for (const auto& [key, item] : *map) {
                if (key == name) return item;
            }
        }
        return {};
    }

    // False are an undefined value, false, 0 and an empty text, list or map. A text is judged by
    // its length alone, so "0" counts as true.
    static bool truthy(const TemplateValue& value) {
        return std::visit(
            [](const auto& v) -> bool {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, TemplateValue::Undefined>)
                    return false;
                else if constexpr (std::is_same_v<T, bool>)
                    return v;
                else if constexpr (std::is_same_v<T, std::int64_t>)
                    return v != 0;
                else if constexpr (std::is_same_v<T, TemplateValue::Text>)
                    return !v.text.empty();
                else
                    return !v.empty();
            },
            value.variant());
    }

    static bool equal(const TemplateValue& a, const TemplateValue& b) {
        const auto* ta = std::get_if<TemplateValue::Text>(&a.variant());
        const auto* tb = std::get_if<TemplateValue::Text>(&b.variant());
        // Texts are compared by content without the `safe` mark, so a text equals its copy that
        // went through the "safe" filter.
        if (ta && tb) return ta->text == tb->text;
        return a == b;
    }

    // The value as text, and whether it is already HTML.
    static std::optional<TemplateValue::Text> as_text(const TemplateValue& value) {
        const auto& v = value.variant();
        if (std::holds_alternative<TemplateValue::Undefined>(v)) return TemplateValue::Text{};
        if (const auto* b = std::get_if<bool>(&v))
            return TemplateValue::Text{*b ? "True" : "False"};
        if (const auto* n = std::get_if<std::int64_t>(&v))
            return TemplateValue::Text{std::to_string(*n)};
        if (const auto* t = std::get_if<TemplateValue::Text>(&v)) return *t;
        // Lists and maps have no text form; print makes that an error, and a filter passes them on
        // unchanged.
        return std::nullopt;
    }

    static std::expected<std::string, TemplateError> print(const TemplateValue& value, int line) {
        auto text = as_text(value);
        if (!text) return fail(line, "cannot print a list or a map");
        // The one place where output is escaped: a<b is written as a&lt;b, unless the text is
        // marked as HTML already.
        return text->safe ? std::move(text->text) : html_escape(text->text);
    }

    TemplateValue evaluate(const Expr& e) const {
        switch (e.kind) {
            case Expr::Kind::Literal:
                return e.literal;
            case Expr::Kind::Name:
                return lookup(e.name);
            case Expr::Kind::Attribute:
                return attribute(evaluate(*e.left), e.name);
            case Expr::Kind::Not:
                return TemplateValue(!truthy(evaluate(*e.left)));
            // "and" and "or" give one of their operands, not a boolean, and evaluate the right one
            // only when needed. So "title or 'none'" gives the title when it is not empty and
            // 'none' otherwise.
            case Expr::Kind::And: {
                TemplateValue left = evaluate(*e.left);
                return truthy(left) ? evaluate(*e.right) : left;
            }
            case Expr::Kind::Or: {
                TemplateValue left = evaluate(*e.left);
                return truthy(left) ? left : evaluate(*e.right);
            }
            case Expr::Kind::Equal:
                return TemplateValue(equal(evaluate(*e.left), evaluate(*e.right)));
            case Expr::Kind::NotEqual:
                return TemplateValue(!equal(evaluate(*e.left), evaluate(*e.right)));
            case Expr::Kind::Defined: {
                const bool defined =
                    !std::holds_alternative<TemplateValue::Undefined>(evaluate(*e.left).variant());
                // For an undefined x, "x is not defined" compares false with true and so gives
                // true.
                return TemplateValue(defined != e.negated);
            }
            case Expr::Kind::Filter: {
                TemplateValue value = evaluate(*e.left);
                auto text = as_text(value);
                if (!text) return value;
                // "safe" marks the text without changing it. The other two filters escape it
                // unless it is marked already, so "x | e | e" escapes once, and the mark keeps
                // print from escaping it again.
                if (e.name == "safe") return TemplateValue::safe(std::move(text->text));
                return TemplateValue::safe(text->safe ? std::move(text->text)
                                                      : html_escape(text->text));
            }
        }
        return {};
    }

    std::vector<Scope> scopes_;
};

}  // namespace

// Marks text as finished HTML, which print writes unchanged; escaping what needs it is up to the
// caller.
TemplateValue TemplateValue::safe(std::string html) {
    TemplateValue value;
    value.value_ = Text{std::move(html), true};
    return value;
}

std::expected<Template, TemplateError> Template::parse(std::string_view source) {
    // Exactly one final line break is dropped, so "a\n\n" still ends with a line break.
    if (source.ends_with("\r\n")) {
        source.remove_suffix(2);
    } else if (source.ends_with('\n')) {
        source.remove_suffix(1);
    }
    auto pieces = lex(source);
    if (!pieces) return std::unexpected(pieces.error());
    auto nodes = Parser(std::move(*pieces)).parse_document();
    if (!nodes) return std::unexpected(nodes.error());
    // The nodes are const and shared, so copying a Template does not copy the tree.
    return Template(std::make_shared<const std::vector<Node>>(std::move(*nodes)));
}

std::expected<std::string, TemplateError> Template::render(const TemplateContext& context) const {
    std::string out;
    // Each call has its own scopes and output, so rendering leaves the template unchanged.
    Renderer renderer(context);
    if (auto r = renderer.render(*nodes_, out); !r) return std::unexpected(r.error());
    return out;
}

// '&', '<' and '>' are replaced in every mode; the modes differ in the quotes. `numeric` escapes
// both kinds, `kept` neither, and `named_double_only` just the double one. Text that is already
// escaped is escaped again: "&lt;" becomes "&amp;lt;".
void append_html_escaped(std::string& out, std::string_view text, HtmlQuotes quotes) {
    const bool numeric = quotes == HtmlQuotes::numeric;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                if (quotes == HtmlQuotes::kept) {
                    out += c;
                } else {
                    out += numeric ? "&#34;" : "&quot;";
                }
                break;
            case '\'':
                if (numeric) {
                    out += "&#39;";
                } else {
                    out += c;
                }
                break;
            default:
                out += c;
        }
    }
}

std::string html_escape(std::string_view text) {
    std::string out;
    // Escaping never shortens the text, so its length is a lower bound for the result.
    out.reserve(text.size());
    append_html_escaped(out, text, HtmlQuotes::numeric);
    return out;
}

}  // namespace tw::server
