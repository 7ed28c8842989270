// Parser, resolver, interpreter and C++ emitter of model-file expressions.
#include <tessara/models/expression.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace tessara {

namespace {

// ---------------------------------------------------------------- tokens

struct Token {
    // The end token is a sentinel: the parser steps only over numbers, names and operators, so
    // peek() has a token to return even after the last real one.
    enum class Kind { number, name, op, end };
    Kind kind;
    std::string text;
    double value = 0.0;
    // Counted from 1 and carried into the Expression nodes, so that errors found during resolution
    // can still point into the source text.
    std::size_t column;
};

// Splits the text from left to right, taking the longest token at each position. Blanks separate
// tokens and are dropped; a character that starts no token throws an ExpressionError with its
// column.
std::vector<Token> tokenize(const std::string& s)
{
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        const std::size_t column = i + 1;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
        } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                   (c == '.' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
            std::size_t j = i;
            while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])))
                ++j;
            if (j < s.size() && s[j] == '.')
                for (++j; j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]));)
                    ++j;
            // An e right after the digits has to begin an exponent, so 2exp(x) is a malformed
            // number, not 2 followed by a name. In 1.5e-3, j stops at index 3 on the e, k skips
            // the sign to the digit at 5, and j ends at 6.
            if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
                std::size_t k = j + 1;
                if (k < s.size() && (s[k] == '+' || s[k] == '-'))
                    ++k;
                if (k >= s.size() || !std::isdigit(static_cast<unsigned char>(s[k])))
                    throw ExpressionError("malformed number", column);
                for (j = k; j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]));)
                    ++j;
            }
            const std::string text = s.substr(i, j - i);
            // strtod in the C locale reads exactly this grammar; the value is correctly rounded.
            const double value = std::strtod(text.c_str(), nullptr);
            // A literal such as 1e999 overflows to infinity in strtod and is refused here; one too
            // small for a double underflows toward zero and is accepted.
            if (!std::isfinite(value))
                throw ExpressionError("number '" + text + "' is out of range", column);
            tokens.push_back({Token::Kind::number, text, value, column});
            i = j;
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            // The ctype functions are undefined for negative arguments, and char may be signed, so
            // the bytes are cast to unsigned char before each test.
            std::size_t j = i;
            while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_'))
                ++j;
            tokens.push_back({Token::Kind::name, s.substr(i, j - i), 0.0, column});
            i = j;
        } else {
            // Tried before the single characters, or <= would split into < and a stray =. A lone
            // =, & or | is in neither list and is an error. At the last character compare sees
            // just one character, so no pair can match.
            static const char* const twoChar[] = {"**", "<=", ">=", "==", "!=", "&&", "||"};
            std::string op;
            for (const char* t : twoChar)
                if (s.compare(i, 2, t) == 0)
                    op = t;
            if (op.empty()) {
                if (std::string("+-*/^()<>!,").find(c) == std::string::npos) {
                    std::string shown = std::isprint(static_cast<unsigned char>(c)) ? std::string(1, c) : "?";
                    throw ExpressionError("unexpected character '" + shown + "'", column);
                }
                op = std::string(1, c);
            }
            // Both spellings of the power become ^, so the later stages know one operator. The
            // position still advances by the length of the spelling in the text, two for **.
            tokens.push_back({Token::Kind::op, op == "**" ? "^" : op, 0.0, column});
            i += op.size();
        }
    }
    tokens.push_back({Token::Kind::end, "", 0.0, s.size() + 1});
    return tokens;
}

// ---------------------------------------------------------------- parser

// Recursive descent; nesting is bounded so that no input can exhaust the stack.
class Parser {
public:
    // Tokenizing happens here, so a bad character or number anywhere in the text is reported
    // before any syntax error.
    explicit Parser(const std::string& text) : tokens_(tokenize(text)) {}

    // The whole text has to be one expression: in 2 x the parser stops after 2, finds the name
    // instead of the end token and throws.
    Expression parseAll()
    {
        Expression e = parseOr();
        if (peek().kind != Token::Kind::end)
            throw ExpressionError("unexpected '" + peek().text + "'", peek().column);
        return e;
    }

private:
    // Both parseUnary and parsePrimary hold a Depth guard, so a pair of parentheses costs two
    // levels and a sign costs one. A plain x inside 99 pairs uses 2 * (99 + 1) = 200 levels and
    // parses; one more pair throws.
    static constexpr int maxDepth = 200;
    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
    int depth_ = 0;

    const Token& peek() const { return tokens_[pos_]; }
    bool isOp(const char* text) const { return peek().kind == Token::Kind::op && peek().text == text; }

    // Counts a level for as long as the guard lives, so each return path and each exception gives
    // it back. If the constructor itself throws, its destructor does not run and depth_ stays
    // raised; parseExpression drops the Parser in that case.
    struct Depth {
        Parser& p;
        explicit Depth(Parser& parser) : p(parser)
        {
            if (++p.depth_ > maxDepth)
                throw ExpressionError("expression nested too deeply", p.peek().column);
        }
        ~Depth() { --p.depth_; }
    };

    static Expression binary(const Token& op, Expression lhs, Expression rhs)
    {
        Expression e;
        e.kind = Expression::Kind::binary;
        e.text = op.text;
        e.column = op.column;
        e.args.push_back(std::move(lhs));
        e.args.push_back(std::move(rhs));
        return e;
    }

    // Parses one precedence level: next reads an operand of the tighter level, and each further
    // operator from ops wraps what has been read so far as its left operand. Thus 8 - 3 - 2
    // becomes (8 - 3) - 2 = 3.
    template <class Next>
    Expression leftAssociative(std::initializer_list<const char*> ops, Next next)
    {
        Expression lhs = (this->*next)();
        for (;;) {
            bool matched = false;
            for (const char* op : ops)
                matched = matched || isOp(op);
            if (!matched)
                return lhs;
            const Token op = tokens_[pos_++];
            lhs = binary(op, std::move(lhs), (this->*next)());
        }
    }

    // The chain from here to parsePrimary sets the precedence, loosest first; a new operator gets
    // its binding strength from the method that lists it.
    Expression parseOr() { return leftAssociative({"||"}, &Parser::parseAnd); }
    Expression parseAnd() { return leftAssociative({"&&"}, &Parser::parseComparison); }
    // All six comparisons share one level, unlike in C++, where == binds looser than <. They chain
    // from the left on their numeric results: 3 > 2 > 1 is (3 > 2) > 1, that is 1 > 1, which gives
    // 0.
    Expression parseComparison()
    {
        return leftAssociative({"<", "<=", ">", ">=", "==", "!="}, &Parser::parseSum);
    }
    Expression parseSum() { return leftAssociative({"+", "-"}, &Parser::parseProduct); }
    Expression parseProduct() { return leftAssociative({"*", "/"}, &Parser::parseUnary); }

    // A prefix operator applies to a whole power but binds tighter than the operators of
    // leftAssociative: -2^2 is -(2^2) = -4, and !a == b is (!a) == b. The recursion lets prefixes
    // stack, as in --x.
    Expression parseUnary()
    {
        const Depth guard(*this);
        if (isOp("-") || isOp("+") || isOp("!")) {
            const Token op = tokens_[pos_++];
            Expression operand = parseUnary();
            // A unary plus leaves no node behind, so the resolver sees just - and ! as unary
            // operators.
            if (op.text == "+")
                return operand;
            Expression e;
            e.kind = Expression::Kind::unary;
            e.text = op.text;
            e.column = op.column;
            e.args.push_back(std::move(operand));
            return e;
        }
        return parsePower();
    }

    // The exponent is read by parseUnary, which comes back here for a further ^. This groups
    // powers from the right, 2^3^2 = 2^9 = 512, and allows a signed exponent, 2^-1 = 0.5.
    Expression parsePower()
    {
        Expression base = parsePrimary();
        if (!isOp("^"))
            return base;
        const Token op = tokens_[pos_++];
        return binary(op, std::move(base), parseUnary());
    }

    Expression parsePrimary()
    {
        const Depth guard(*this);
        const Token t = peek();
        if (t.kind == Token::Kind::number) {
            ++pos_;
            Expression e;
            e.kind = Expression::Kind::number;
            e.value = t.value;
            e.text = t.text;
            e.column = t.column;
            return e;
        }
        if (t.kind == Token::Kind::name) {
            ++pos_;
            Expression e;
            e.kind = Expression::Kind::name;
            e.text = t.text;
            e.column = t.column;
            // The token after the name alone decides between a variable and a call; whether the
            // name exists is left to the resolver.
            if (!isOp("("))
                return e;
            ++pos_;
            e.kind = Expression::Kind::call;
            // An empty list such as f() is valid syntax, and the argument count is checked in
            // resolution. After a comma another argument has to follow, so f(a,) fails on the
            // closing parenthesis.
            if (!isOp(")")) {
                for (;;) {
                    e.args.push_back(parseOr());
                    if (!isOp(","))
                        break;
                    ++pos_;
                }
            }
            expect(")");
            return e;
        }
        // Parentheses make no node of their own; the grouping survives in the shape of the tree.
        if (isOp("(")) {
            ++pos_;
            Expression e = parseOr();
            expect(")");
            return e;
        }
        // The end token has no text to quote, so it gets its own message.
        if (t.kind == Token::Kind::end)
            throw ExpressionError("expression ends too early", t.column);
        throw ExpressionError("unexpected '" + t.text + "'", t.column);
    }

    void expect(const char* op)
    {
        if (!isOp(op)) {
            const Token& t = peek();
            throw ExpressionError(std::string("expected '") + op + "'" +
                                      (t.kind == Token::Kind::end ? " at the end" : " before '" + t.text + "'"),
                                  t.column);
        }
        ++pos_;
    }
};

// ---------------------------------------------------------------- built-in functions

struct Builtin {
    const char* name;
    Op op;
    // Must agree with the number of stack values evaluate consumes for op, because checkCount is
    // what guarantees that many arguments.
    std::size_t arity;
};

// A new function needs an entry here, a case in evaluate and one in functionName, and its helper
// in the prelude text if it is not a standard C function. The names listed here are also the ones
// isReservedName reports.
constexpr Builtin builtins[] = {
    {"exp", Op::exp, 1},     {"log", Op::log, 1},     {"log10", Op::log10, 1}, {"sqrt", Op::sqrt, 1},
    {"sin", Op::sin, 1},     {"cos", Op::cos, 1},     {"tan", Op::tan, 1},     {"asin", Op::asin, 1},
    {"acos", Op::acos, 1},   {"atan", Op::atan, 1},   {"sinh", Op::sinh, 1},   {"cosh", Op::cosh, 1},
    {"tanh", Op::tanh, 1},   {"floor", Op::floor, 1}, {"ceil", Op::ceil, 1},   {"abs", Op::abs, 1},
    {"heav", Op::heav, 1},   {"sign", Op::sign, 1},   {"atan2", Op::atan2, 2}, {"min", Op::min, 2},
    {"max", Op::max, 2},     {"mod", Op::mod, 2},     {"if", Op::select, 3},
};

// Returns a pointer into the static table, valid for the whole run, or null for a name that is not
// built in.
const Builtin* findBuiltin(const std::string& name)
{
    for (const Builtin& b : builtins)
        if (name == b.name)
            return &b;
    return nullptr;
}

Op binaryOp(const std::string& text)
{
    static const std::pair<const char*, Op> table[] = {
        {"+", Op::add}, {"-", Op::sub}, {"*", Op::mul},  {"/", Op::div},  {"^", Op::pow},  {"<", Op::lt},
        {"<=", Op::le}, {">", Op::gt},  {">=", Op::ge},  {"==", Op::eq},  {"!=", Op::ne},  {"&&", Op::land},
        {"||", Op::lor}};
    for (const auto& [t, op] : table)
        if (text == t)
            return op;
    // The texts come from the tokenizer, so an unknown one means that parser and table disagree.
    // That is a programming error, hence logic_error and not ExpressionError.
    throw std::logic_error("unknown operator " + text);
}

// ---------------------------------------------------------------- resolution

constexpr std::size_t maxNodes = 1000000;

// Turns names into slots, constants and operations. Calls of scope functions are expanded in
// place, so the resulting Node tree has no calls to them and needs no scope afterwards. The scope
// is held by reference and has to outlive the resolver.
class Resolver {
public:
    explicit Resolver(const Scope& scope) : scope_(scope) {}

    Node run(const Expression& e, const std::map<std::string, const Node*>& locals)
    {
        // Counts each visit to a parsed node over the whole resolution, a function body anew for
        // each call. With a body of 10 nodes, f(x) + f(y) counts 1 + 2 * (1 + 1 + 10) = 25.
        if (++nodes_ > maxNodes)
            throw ExpressionError("expression grows past a million operations when its functions are expanded",
                                  e.column);
        Node n;
        switch (e.kind) {
        case Expression::Kind::number:
            n.op = Op::constant;
            n.value = e.value;
            return n;
        case Expression::Kind::name: {
            // Parameters are looked up first, so they hide slots and pi of the same name. The
            // argument's resolved tree is copied at each use: with sq(a) = a * a, sq(x + 1)
            // becomes (x + 1) * (x + 1).
            const auto local = locals.find(e.text);
            if (local != locals.end())
                return *local->second;
            for (std::size_t k = 0; k < scope_.slots.size(); ++k)
                if (scope_.slots[k] == e.text) {
                    n.op = Op::slot;
                    // The position in scope.slots becomes the index into env in evaluate and into
                    // slotNames in emitCpp, so all three have to keep the same order. Of two equal
                    // names the first is taken.
                    n.slot = static_cast<std::uint32_t>(k);
                    return n;
                }
            if (e.text == "pi") {
                n.op = Op::constant;
                n.value = 3.14159265358979323846;
                return n;
            }
            // A known function without parentheses gets its own message, since calling it an
            // unknown name would mislead.
            if (findBuiltin(e.text) != nullptr || scope_.functions.count(e.text) != 0)
                throw ExpressionError("function '" + e.text + "' needs its arguments in parentheses", e.column);
            throw ExpressionError("unknown name '" + e.text + "'", e.column);
        }
        case Expression::Kind::call:
            return call(e, locals);
        case Expression::Kind::unary:
            n.op = e.text == "-" ? Op::neg : Op::lnot;
            n.args.push_back(run(e.args[0], locals));
            return n;
        case Expression::Kind::binary:
            n.op = binaryOp(e.text);
            n.args.push_back(run(e.args[0], locals));
            n.args.push_back(run(e.args[1], locals));
            return n;
        }
        throw std::logic_error("unknown expression kind");
    }

private:
    const Scope& scope_;
    std::size_t nodes_ = 0;

    static void checkCount(const Expression& e, std::size_t expected)
    {
        if (e.args.size() != expected)
            throw ExpressionError("'" + e.text + "' takes " + std::to_string(expected) + " argument" +
                                      (expected == 1 ? "" : "s") + ", not " + std::to_string(e.args.size()),
                                  e.column);
    }

    // Built-in functions are found first, so a scope function of the same name would not be
    // reached. Arguments are resolved with the caller's locals in both cases.
    Node call(const Expression& e, const std::map<std::string, const Node*>& locals)
    {
        if (const Builtin* b = findBuiltin(e.text)) {
            checkCount(e, b->arity);
            Node n;
            n.op = b->op;
            for (const Expression& a : e.args)
                n.args.push_back(run(a, locals));
            return n;
        }
        const auto f = scope_.functions.find(e.text);
        if (f == scope_.functions.end()) {
            if (locals.count(e.text) != 0 || e.text == "pi" ||
                std::find(scope_.slots.begin(), scope_.slots.end(), e.text) != scope_.slots.end())
                throw ExpressionError("'" + e.text + "' is not a function", e.column);
            throw ExpressionError("unknown function '" + e.text + "'", e.column);
        }
        checkCount(e, f->second.parameters.size());
        std::vector<Node> values;
        for (const Expression& a : e.args)
            values.push_back(run(a, locals));
        // The body sees its parameters and the scope's names, never the caller's locals.
        std::map<std::string, const Node*> inner;
        // The map points into values, so it is filled only after the last push_back, which could
        // have moved the elements, and values has to stay alive until the body is resolved.
        for (std::size_t k = 0; k < values.size(); ++k)
            inner[f->second.parameters[k]] = &values[k];
        return run(f->second.body, inner);
    }
};

// Writes the operands before their operation, which is the order the stack in evaluate relies on:
// (x + 1) * 2 becomes x, 1, +, 2, *.
void flatten(const Node& n, std::vector<Program::Instruction>& code)
{
    for (const Node& a : n.args)
        flatten(a, code);
    code.push_back({n.op, n.slot, n.value});
}

// ---------------------------------------------------------------- operations

// The operations of the interpreter; nativePrelude() holds the same definitions as text.
double truth(bool b) { return b ? 1.0 : 0.0; }
// Zero is false and any other number true. The logical operations and comparisons hand a NaN on,
// so an undefined operand does not silently turn into false.
double opNot(double a) { return std::isnan(a) ? a : truth(a == 0.0); }
// Both operands have been computed by the time this runs, so there is no short circuit: 0 && NaN
// is NaN, not 0.
double opAnd(double a, double b) { return std::isnan(a) || std::isnan(b) ? NAN : truth(a != 0.0 && b != 0.0); }
double opOr(double a, double b) { return std::isnan(a) || std::isnan(b) ? NAN : truth(a != 0.0 || b != 0.0); }
double opLess(double a, double b) { return std::isnan(a) || std::isnan(b) ? NAN : truth(a < b); }
double opLessEq(double a, double b) { return std::isnan(a) || std::isnan(b) ? NAN : truth(a <= b); }
double opEq(double a, double b) { return std::isnan(a) || std::isnan(b) ? NAN : truth(a == b); }
// Both branches are computed and one is dropped, so a NaN in the other does no harm: if(x > 0,
// log(x), 0) at x = -1 computes log(-1) = NaN and returns 0. Only a NaN condition spreads.
double opSelect(double c, double a, double b) { return std::isnan(c) ? c : (c != 0.0 ? a : b); }
// The step is 1 at zero itself, whereas opSign gives 0 there.
double opHeav(double a) { return std::isnan(a) ? a : truth(a >= 0.0); }
double opSign(double a) { return std::isnan(a) ? a : (a > 0.0 ? 1.0 : (a < 0.0 ? -1.0 : 0.0)); }
// The explicit test makes NaN win from either side; std::fmin would return the other operand
// instead.
double opMin(double a, double b) { return std::isnan(a) || std::isnan(b) ? NAN : (b < a ? b : a); }
double opMax(double a, double b) { return std::isnan(a) || std::isnan(b) ? NAN : (b > a ? b : a); }
// The result takes the sign of the divisor, unlike std::fmod: mod(-1, 3) = -1 - 3 * floor(-1/3) =
// -1 + 3 = 2. A zero divisor gives NaN.
double opMod(double a, double b) { return a - b * std::floor(a / b); }

// A change to one of the functions above has to be repeated in this text, or native code and
// interpreter give different results for the same model.
const char* const prelude = R"(#include <cmath>
static inline double truth(bool b) { return b ? 1.0 : 0.0; }
static inline double opNot(double a) { return std::isnan(a) ? a : truth(a == 0.0); }
static inline double opAnd(double a, double b) { return std::isnan(a) || std::isnan(b) ? NAN : truth(a != 0.0 && b != 0.0); }
static inline double opOr(double a, double b) { return std::isnan(a) || std::isnan(b) ? NAN : truth(a != 0.0 || b != 0.0); }
static inline double opLess(double a, double b) { return std::isnan(a) || std::isnan(b) ? NAN : truth(a < b); }
static inline double opLessEq(double a, double b) { return std::isnan(a) || std::isnan(b) ? NAN : truth(a <= b); }
static inline double opEq(double a, double b) { return std::isnan(a) || std::isnan(b) ? NAN : truth(a == b); }
static inline double opSelect(double c, double a, double b) { return std::isnan(c) ? c : (c != 0.0 ? a : b); }
static inline double opHeav(double a) { return std::isnan(a) ? a : truth(a >= 0.0); }
static inline double opSign(double a) { return std::isnan(a) ? a : (a > 0.0 ? 1.0 : (a < 0.0 ? -1.0 : 0.0)); }
static inline double opMin(double a, double b) { return std::isnan(a) || std::isnan(b) ? NAN : (b < a ? b : a); }
static inline double opMax(double a, double b) { return std::isnan(a) || std::isnan(b) ? NAN : (b > a ? b : a); }
static inline double opMod(double a, double b) { return a - b * std::floor(a / b); }
)";

// Name of the helper or C function an operation is emitted as.
const char* functionName(Op op)
{
    switch (op) {
    // The greater-than forms share the helpers of the less-than forms because emit writes their
    // operands in reverse.
    case Op::lt: case Op::gt: return "opLess";
    case Op::le: case Op::ge: return "opLessEq";
    case Op::eq: return "opEq";
    case Op::land: return "opAnd";
    case Op::lor: return "opOr";
    case Op::lnot: return "opNot";
    case Op::select: return "opSelect";
    case Op::pow: return "std::pow";
    case Op::exp: return "std::exp";
    case Op::log: return "std::log";
    case Op::log10: return "std::log10";
    case Op::sqrt: return "std::sqrt";
    case Op::sin: return "std::sin";
    case Op::cos: return "std::cos";
    case Op::tan: return "std::tan";
    case Op::asin: return "std::asin";
    case Op::acos: return "std::acos";
    case Op::atan: return "std::atan";
    case Op::sinh: return "std::sinh";
    case Op::cosh: return "std::cosh";
    case Op::tanh: return "std::tanh";
    case Op::floor: return "std::floor";
    case Op::ceil: return "std::ceil";
    case Op::abs: return "std::fabs";
    case Op::heav: return "opHeav";
    case Op::sign: return "opSign";
    case Op::atan2: return "std::atan2";
    case Op::min: return "opMin";
    case Op::max: return "opMax";
    case Op::mod: return "opMod";
    // Null stands for the operations emit writes out itself before it asks for a name; any other
    // operation needs a case above, since the result goes straight to the stream.
    default: return nullptr;
    }
}

// Writes the tree recursively with each operation in its own parentheses or call, so the text does
// not depend on C++ precedence and keeps the grouping of the tree, which fixes the rounding.
void emit(const Node& n, const std::vector<std::string>& slotNames, std::ostringstream& out)
{
    switch (n.op) {
    case Op::constant: {
        // %a is exact, so the native code sees the very value the interpreter does.
        std::array<char, 64> buffer{};
        std::snprintf(buffer.data(), buffer.size(), "%a", n.value);
        out << '(' << buffer.data() << ')';
        return;
    }
    case Op::slot:
        // The name is inserted as it stands, so it has to be valid C++ where the text is used. A
        // slot beyond the list throws std::out_of_range.
        out << slotNames.at(n.slot);
        return;
    case Op::neg:
        // The parentheses also keep two minus signs apart: a double negation becomes (-(-x)),
        // never the decrement --x.
        out << "(-";
        emit(n.args[0], slotNames, out);
        out << ')';
        return;
    case Op::add: case Op::sub: case Op::mul: case Op::div: {
        const char* symbol = n.op == Op::add ? "+" : n.op == Op::sub ? "-" : n.op == Op::mul ? "*" : "/";
        out << '(';
        emit(n.args[0], slotNames, out);
        out << ' ' << symbol << ' ';
        emit(n.args[1], slotNames, out);
        out << ')';
        return;
    }
    case Op::ne:
        // A plain != in C++ would be true for NaN; negating opEq keeps the NaN, as evaluate does.
        out << "opNot(opEq(";
        emit(n.args[0], slotNames, out);
        out << ", ";
        emit(n.args[1], slotNames, out);
        out << "))";
        return;
    default:
        break;
    }
    // a > b is b < a, a >= b is b <= a.
    const bool swap = n.op == Op::gt || n.op == Op::ge;
    out << functionName(n.op) << '(';
    for (std::size_t k = 0; k < n.args.size(); ++k) {
        if (k > 0)
            out << ", ";
        emit(n.args[swap ? n.args.size() - 1 - k : k], slotNames, out);
    }
    out << ')';
}

}  // namespace

// Checks syntax alone: unknown names and wrong argument counts come to light in resolve.
Expression parseExpression(const std::string& text)
{
    return Parser(text).parseAll();
}

// Starts without locals, as parameters exist only inside function bodies, and with a fresh node
// count for each expression.
Node resolve(const Expression& expression, const Scope& scope)
{
    return Resolver(scope).run(expression, {});
}

bool isReservedName(const std::string& name)
{
    return name == "pi" || findBuiltin(name) != nullptr;
}

std::vector<std::string> builtinFunctionNames()
{
    std::vector<std::string> names;
    for (const Builtin& b : builtins)
        names.push_back(b.name);
    return names;
}

// Searches the resolved tree, so it also finds a slot that is reached only through an expanded
// function body.
bool usesSlot(const Node& node, std::uint32_t slot)
{
    if (node.op == Op::slot && node.slot == slot)
        return true;
    for (const Node& a : node.args)
        if (usesSlot(a, slot))
            return true;
    return false;
}

// The instructions copy what they need from the tree, so the program can outlive the node.
Program compileProgram(const Node& node)
{
    Program p;
    flatten(node, p.code);
    return p;
}

// env is read without a bounds check and needs a value for each slot the program uses. A program
// from compileProgram has at least one instruction and leaves exactly one value, at stack[0].
double evaluate(const Program& program, const double* env)
{
    // Postfix over a small stack; a tree deeper than the stack is evaluated on the heap.
    std::array<double, 64> small{};
    std::vector<double> large;
    double* stack = small.data();
    // An instruction pushes at most one value, so the code length bounds the stack depth without
    // computing it. The bound is generous: a long sum needs two places but moves to the heap from
    // 65 instructions on.
    if (program.code.size() > small.size()) {
        large.resize(program.code.size());
        stack = large.data();
    }
    std::size_t top = 0;
    for (const Program::Instruction& in : program.code) {
        switch (in.op) {
        // With x = 3, the code x, 1, +, 2, * leaves the stack as 3, then 3 1, then 4, then 4 2,
        // then 8.
        case Op::constant: stack[top++] = in.value; break;
        case Op::slot: stack[top++] = env[in.slot]; break;
        case Op::neg: stack[top - 1] = -stack[top - 1]; break;
        case Op::lnot: stack[top - 1] = opNot(stack[top - 1]); break;
        case Op::exp: stack[top - 1] = std::exp(stack[top - 1]); break;
        case Op::log: stack[top - 1] = std::log(stack[top - 1]); break;
        case Op::log10: stack[top - 1] = std::log10(stack[top - 1]); break;
        case Op::sqrt: stack[top - 1] = std::sqrt(stack[top - 1]); break;
        case Op::sin: stack[top - 1] = std::sin(stack[top - 1]); break;
        case Op::cos: stack[top - 1] = std::cos(stack[top - 1]); break;
        case Op::tan: stack[top - 1] = std::tan(stack[top - 1]); break;
        case Op::asin: stack[top - 1] = std::asin(stack[top - 1]); break;
        case Op::acos: stack[top - 1] = std::acos(stack[top - 1]); break;
        case Op::atan: stack[top - 1] = std::atan(stack[top - 1]); break;
        case Op::sinh: stack[top - 1] = std::sinh(stack[top - 1]); break;
        case Op::cosh: stack[top - 1] = std::cosh(stack[top - 1]); break;
        case Op::tanh: stack[top - 1] = std::tanh(stack[top - 1]); break;
        case Op::floor: stack[top - 1] = std::floor(stack[top - 1]); break;
        case Op::ceil: stack[top - 1] = std::ceil(stack[top - 1]); break;
        case Op::abs: stack[top - 1] = std::fabs(stack[top - 1]); break;
        case Op::heav: stack[top - 1] = opHeav(stack[top - 1]); break;
        case Op::sign: stack[top - 1] = opSign(stack[top - 1]); break;
        case Op::select:
            // The condition lies deepest, below the two branches. With three values top falls from
            // 3 to 1, the condition is at 0 and the branches at 1 and 2, still intact above the
            // new top.
            top -= 2;
            stack[top - 1] = opSelect(stack[top - 1], stack[top], stack[top + 1]);
            break;
        default: {
            // The remaining operations take two operands. The right one was pushed last, so it is
            // b, and the result replaces a.
            --top;
            const double a = stack[top - 1];
            const double b = stack[top];
            double r = 0.0;
            switch (in.op) {
            case Op::add: r = a + b; break;
            case Op::sub: r = a - b; break;
            case Op::mul: r = a * b; break;
            case Op::div: r = a / b; break;
            case Op::pow: r = std::pow(a, b); break;
            case Op::lt: r = opLess(a, b); break;
            case Op::le: r = opLessEq(a, b); break;
            case Op::gt: r = opLess(b, a); break;
            case Op::ge: r = opLessEq(b, a); break;
            case Op::eq: r = opEq(a, b); break;
            // Built from the same helpers as the emitted text, so both routes treat NaN alike.
            case Op::ne: r = opNot(opEq(a, b)); break;
            case Op::land: r = opAnd(a, b); break;
            case Op::lor: r = opOr(a, b); break;
            case Op::atan2: r = std::atan2(a, b); break;
            case Op::min: r = opMin(a, b); break;
            case Op::max: r = opMax(a, b); break;
            case Op::mod: r = opMod(a, b); break;
            default: throw std::logic_error("unknown operation");
            }
            stack[top - 1] = r;
        }
        }
    }
    return stack[0];
}

// The text is a single C++ expression that calls the helpers of nativePrelude, so that prelude has
// to come before it in the generated source.
std::string emitCpp(const Node& node, const std::vector<std::string>& slotNames)
{
    std::ostringstream out;
    emit(node, slotNames, out);
    return out.str();
}

// Points to a string literal, so the caller must not free it.
const char* nativePrelude()
{
    return prelude;
}

}  // namespace tessara
