// A user's unit that includes tessara's headers; compiled by layout_guard.cmake
// with and without the layout that the library was built with.
#include <tessara/legacy/scm.hpp>

int main()
{
    return static_cast<int>(sizeof(tessara::Cell) == 0);
}
