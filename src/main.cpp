// The tessara program: the brake study in the working directory.
#include <tessara/study.hpp>

int main()
{
    return tessara::runBrakeStudy();
}
