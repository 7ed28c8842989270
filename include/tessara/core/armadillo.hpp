/// @file
/// Armadillo as tessara's records need it, with the layout guard.
#pragma once

#include <armadillo>

/// @file
/// The cell records hold Armadillo vectors, whose size depends on
/// ARMA_MAT_PREALLOC. tessara is built with 4, and every unit that shares its
/// records must be too: a unit with Armadillo's default of 16 compiles and links,
/// then crashes at run time. Armadillo defines its default when the macro is
/// absent, so the check comes after Armadillo's header.
#if !defined(ARMA_MAT_PREALLOC) || ARMA_MAT_PREALLOC != 4
#error "tessara needs ARMA_MAT_PREALLOC=4 in every unit that includes its headers: link the CMake target tessara::tessara, which defines it, or compile with -DARMA_MAT_PREALLOC=4 (a definition before the first include of Armadillo)"
#endif
