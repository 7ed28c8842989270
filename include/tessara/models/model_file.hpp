/// @file
/// Model files: the definition a TOML model file or an XPPAUT .ode file holds, and their readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <tessara/models/registry.hpp>

namespace tessara {

/// A bad model file. problem() is one line, "FILE:LINE:COLUMN: problem" (or
/// "FILE: problem" without a position); excerpt() the source line and a caret
/// under the column, control characters escaped, or empty. what() is both,
/// on separate lines.
class ModelFileError : public std::invalid_argument {
public:
    /// The error for `problem` with its `excerpt` (empty: none).
    explicit ModelFileError(const std::string& problem, const std::string& excerpt = "")
        : std::invalid_argument(excerpt.empty() ? problem : problem + "\n" + excerpt),
          problem_(problem), excerpt_(excerpt)
    {
    }
    const std::string& problem() const { return problem_; }  ///< the one-line problem
    const std::string& excerpt() const { return excerpt_; }  ///< the source line and caret, or empty

private:
    std::string problem_;
    std::string excerpt_;
};

/// How one step of a model is formed from its equations.
enum class MapKind {
    unset,         ///< not given yet
    map,           ///< x -> F(x), the equations are the map
    flow,          ///< x(T) from x(0) for the autonomous ODE x' = F(x)
    stroboscopic,  ///< x(t0 + T) from x(t0) for x' = F(x, t), T the forcing period
    /// The state at the next crossing of g(x) = 0 in the given direction, within
    /// maxTime (no return: the sink).
    poincare
};

/// The kind's name as model files write it.
const char* mapKindName(MapKind kind);

/// An expression's text and where it starts in its file (line 0: nowhere).
struct SourceText {
    std::string text;        ///< the expression
    std::size_t line = 0;    ///< from 1; 0: nowhere
    std::size_t column = 0;  ///< from 1
};

/// A function a model file defines.
struct ModelFunction {
    std::string name;                     ///< its name
    std::vector<std::string> parameters;  ///< its parameter names
    SourceText body;                      ///< its expression
};

/// A named intermediate value of a model file.
struct ModelQuantity {
    std::string name;       ///< its name
    SourceText expression;  ///< its expression
};

/// A periodic coordinate wraps into [lower, upper).
struct PeriodicRange {
    bool periodic = false;  ///< whether the coordinate wraps
    double lower = 0.0;     ///< where the range starts (included)
    double upper = 0.0;     ///< where it ends (excluded)
};

/// Settings of the Dormand-Prince integrator for flows. A step is accepted when
/// the relative error of the embedded pair is below rtol, or its absolute error
/// below atol (atol 0: the relative test alone, as the built-in Duffing model
/// has it). firstStep 0 means T / 100 (poincare: maxTime / 1000); a cell whose
/// integration needs more than maxSteps attempts goes to the sink.
struct IntegratorSettings {
    double rtol = 1e-6;      ///< relative tolerance
    double atol = 0.0;       ///< absolute tolerance (0: none)
    double firstStep = 0.0;  ///< size of the first step (0: the default)
    double maxStep = std::numeric_limits<double>::infinity();  ///< largest step size
    unsigned long maxSteps = 20000;  ///< attempts per cell
};

/// Everything a model file says, before names are resolved.
struct ModelDefinition {
    std::string path;               ///< for messages
    std::vector<std::string> lines;  ///< the file's lines, for carets
    std::string name;                        ///< the model's name
    std::string description;                 ///< one line
    std::vector<std::string> state;          ///< the state variables' names
    std::vector<ModelParameter> parameters;  ///< with defaults
    std::vector<ModelFunction> functions;    ///< in file order
    std::vector<ModelQuantity> quantities;   ///< in file order; each may use the ones before
    std::vector<SourceText> equations;       ///< one per state variable
    std::vector<PeriodicRange> periodic;     ///< one per state variable
    MapKind kind = MapKind::unset;           ///< how a step is formed
    SourceText period;                       ///< flow and stroboscopic: T, an expression of the parameters
    double t0 = 0.0;                         ///< stroboscopic: the phase every step starts at
    SourceText section;                      ///< poincare: g
    int direction = 1;                       ///< poincare: +1 crossings upwards, -1 downwards
    double maxTime = 100.0;                  ///< poincare
    IntegratorSettings integrator;           ///< for flows
    std::vector<double> center;              ///< default box (empty: none given)
    std::vector<double> width;               ///< default box: full widths
    std::vector<std::uint32_t> cells;        ///< default grid: cells per dimension
    std::vector<std::string> notes;          ///< what the reader read past or noticed
};

/// The error at a place in the definition's file (line 0: the file as a whole;
/// column 0: the whole line).
ModelFileError fileError(const ModelDefinition& definition, std::size_t line, std::size_t column,
                         const std::string& problem);

/// Reads a .toml model file or an XPPAUT .ode file (chosen by the extension;
/// anything else is read as TOML). Throws ModelFileError for any problem.
ModelDefinition readModelFile(const std::string& path);
/// The same from text in memory; `path` only names it in messages.
ModelDefinition parseModelToml(const std::string& text, const std::string& path);
/// The same for the text of an .ode file.
ModelDefinition parseOdeFile(const std::string& text, const std::string& path);

/// Applies --map KIND[:ARG]: map, flow:T, stroboscopic:T, poincare:EXPR[:+|-].
/// Throws ModelFileError for a malformed option.
void applyMapOption(ModelDefinition& definition, const std::string& option);

}  // namespace tessara
