// A core header that reaches up into the legacy layer: the check must refuse it.
#pragma once

#include <tessara/legacy/cell.hpp>
