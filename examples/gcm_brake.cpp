// Generalized cell mapping of the friction brake, written as a JPEG coloured by step number.
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <tessara/brake.hpp>
#include <tessara/gcm.hpp>

int main(int argc, char** argv)
{
    unsigned long cells = 200;
    if (argc > 1) {
        char* end = nullptr;
        cells = std::strtoul(argv[1], &end, 10);
        if (*end != '\0' || cells == 0 || cells > 2000) {
            std::cout << "Usage: gcm_brake [cells per dimension, 1 to 2000, default 200]\n";
            return 1;
        }
    }

    // D < 0 damps the brake into a focus at the origin: its domain is coloured by
    // the steps into it, cells that leave the box are grey.
    tessara::NonlinearBrake brake(1.0, 0.1, -5.0, 0.3, 1.0, 0.01, 0.1);
    const unsigned int n = static_cast<unsigned int>(cells);
    // 4 x 4 sample states per cell give each cell's images and their probabilities.
    tessara::GCM gcm(&brake, {0.0, 0.0}, {4.0, 4.0}, {n, n}, 4);
    gcm.init();
    if (!gcm.solve())
        return 1;
    const std::filesystem::path image = std::filesystem::current_path() / "gcm_brake.jpg";
    if (!gcm.generateJpeg(image.string(), 0, 1, tessara::ColoringMethod::ByStep, 1.0, 1.0))
        return 1;
    std::cout << gcm.numberOfPersistentGroups << " absorbing cells\n";
    std::cout << "Image written to " << image.string() << std::endl;
    return 0;
}
