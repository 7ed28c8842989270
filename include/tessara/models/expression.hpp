/// @file
/// Expressions of model files: parsing into a syntax tree, name resolution, and evaluation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessara {

/// A bad expression. `column` is the 1-based position in the expression's text
/// of the token at fault.
class ExpressionError : public std::runtime_error {
public:
    ExpressionError(const std::string& message, std::size_t column_)
        : std::runtime_error(message), column(column_) {}  ///< the error `message` at `column_`
    std::size_t column;  ///< 1-based position of the token at fault
};

/// The syntax tree as written: names are still text. `column` is where the
/// node's token starts in the text (1-based).
struct Expression {
    /// What a node is.
    enum class Kind {
        number,  ///< a literal
        name,    ///< a variable, parameter or constant
        call,    ///< a function call
        unary,   ///< a prefix operator
        binary   ///< an infix operator
    };
    Kind kind = Kind::number;  ///< what this node is
    double value = 0.0;     ///< number
    std::string text;       ///< name, function, or operator: + - * / ^ < <= > >= == != && || !
    std::vector<Expression> args;  ///< operands or call arguments
    std::size_t column = 1;        ///< where the token starts (1-based)
};

/// Grammar, loosest binding first: || ; && ; comparisons ; + - ; * / ; unary - + ! ;
/// ^ (also **, right-associative, so -x^2 = -(x^2) and 2^-1 = 0.5); numbers,
/// names, calls f(a, b), parentheses. Throws ExpressionError.
Expression parseExpression(const std::string& text);

/// The operations of a resolved tree. Comparisons and logic give 1 or 0; a NaN
/// condition gives NaN. heav(x) is 1 for x >= 0, else 0; sign gives -1, 0, 1;
/// mod(a, b) = a - b floor(a / b); min and max propagate NaN.
enum class Op : std::uint8_t {
    constant, slot, neg, add, sub, mul, div, pow, lt, le, gt, ge, eq, ne, land, lor, lnot, select,
    exp, log, log10, sqrt, sin, cos, tan, asin, acos, atan, sinh, cosh, tanh, floor, ceil, abs, heav, sign,
    atan2, min, max, mod
};

/// A resolved tree: names bound to slots of an evaluation environment, user
/// functions expanded in place.
struct Node {
    Op op = Op::constant;   ///< the operation
    double value = 0.0;     ///< constant
    std::uint32_t slot = 0;  ///< slot
    std::vector<Node> args;  ///< operands
};

/// A user function: its parameter names and its body.
struct UserFunction {
    std::vector<std::string> parameters;  ///< parameter names
    Expression body;                      ///< the body as written
};

/// What names mean while resolving: each name in `slots` is that slot of the
/// environment; `functions` are expanded at each call (only those defined
/// before may appear in a body, so no recursion). `pi` is a constant.
struct Scope {
    std::vector<std::string> slots;                 ///< slot k is the name slots[k]
    std::map<std::string, UserFunction> functions;  ///< by name
};

/// Throws ExpressionError for an unknown name or function, a wrong number of
/// arguments, or a tree that grows past a million nodes when functions expand.
Node resolve(const Expression& expression, const Scope& scope);

/// Whether `name` is a built-in function, or `pi`: such names cannot be defined.
bool isReservedName(const std::string& name);
/// The built-in function names, for messages and documentation.
std::vector<std::string> builtinFunctionNames();

/// Whether the tree reads the slot.
bool usesSlot(const Node& node, std::uint32_t slot);

/// A tree flattened to postfix instructions for the interpreter.
struct Program {
    /// One postfix instruction.
    struct Instruction {
        Op op;               ///< the operation
        std::uint32_t slot;  ///< for Op::slot
        double value;        ///< for Op::constant
    };
    std::vector<Instruction> code;  ///< in execution order
};

/// The resolved tree as a postfix program.
Program compileProgram(const Node& node);

/// The value of the program over the environment `env`. Deterministic and
/// thread-safe; the same operations in the same order as the generated native code.
double evaluate(const Program& program, const double* env);

/// The C++ expression for the tree, with slot k written as `slotName(k)`:
/// only generated names and the operations' helper functions of nativePrelude().
std::string emitCpp(const Node& node, const std::vector<std::string>& slotNames);
/// The helper functions emitCpp's text calls, as C++ source.
const char* nativePrelude();

}  // namespace tessara
