/// @file
/// Checks of TOML text made before it reaches the parser, for what the parser must not see.
#pragma once

#include <cstddef>
#include <string>

namespace tessara {

/// The first problem of a TOML text, at its line and column (from 1, in
/// bytes); `what` is empty for none.
struct TomlTextProblem {
    std::size_t line = 0;    ///< from 1
    std::size_t column = 0;  ///< from 1, in bytes
    std::string what;        ///< the problem; empty for none
};

/// Finds, in one pass that skips strings and comments: tables, arrays or
/// dotted keys nested deeper than maxDepth (the parser's recursion and memory
/// grow with the depth; a run of key characters counts a level per dot), and a
/// character beyond ASCII outside strings and comments or after a backslash in
/// a multi-line basic string, where TOML allows none and toml++ 3.3 reaches
/// undefined behaviour classifying it as whitespace; and a quote directly
/// after a value or key (not TOML), past which the parser's look-ahead would
/// classify a string's characters the same way.
TomlTextProblem checkTomlText(const std::string& text, std::size_t maxDepth);

}  // namespace tessara
