/// @file
/// Native code for model files: C++ generated from the syntax tree, compiled at first use and cached.
#pragma once

#include <memory>
#include <string>

#include <tessara/models/expression_model.hpp>

namespace tessara {

/// The compiled equations of one model; the library stays loaded while any copy lives.
struct NativeModel {
    /// Writes the right-hand side (or map) at a full state to `out`.
    using Equations = void (*)(const double* state, double t, const double* parameters, double* out);
    /// The section function g at a full state.
    using Section = double (*)(const double* state, double t, const double* parameters);
    Equations equations = nullptr;  ///< the equations
    Section section = nullptr;  ///< poincare only
    std::shared_ptr<void> library;  ///< the loaded shared object
};

/// The C++ source for the model: only generated names (s[k], p[k], t, qk) and
/// the helper functions of nativePrelude(), never text from the file.
std::string generateNativeSource(const ModelCode& code);

/// Compiles the model with the system C++ compiler on first use and keeps the
/// shared object under $XDG_CACHE_HOME/tessara (~/.cache/tessara), in a
/// directory of the user's own with mode 0700, under the SHA-256 of the source,
/// the compiler flags and the compiler's path, size and time. An entry holds
/// the SHA-256 of its key and contents; one that does not match is never
/// loaded, and is compiled again. Entries are written under a temporary name
/// and renamed, so processes compiling at once never see half an entry. The
/// loaded bytes are the verified bytes (copied to an anonymous file first).
///
/// The compiler is $TESSARA_CXX when set (empty or "none": no native code),
/// else the first of c++, g++, clang++ on PATH. Returns null when there is no
/// compiler, the cache is unsafe and no private directory can be made, or the
/// compile fails; `notice` then says why in one line and the model is interpreted.
std::shared_ptr<const NativeModel> loadNativeModel(const ModelCode& code, std::string& notice);

}  // namespace tessara
