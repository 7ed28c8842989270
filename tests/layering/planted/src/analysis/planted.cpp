// An analysis unit that reaches the render layer through its private header: refused too.
#include "render/colors.hpp"
