// Generalized cell mapping of the friction brake, written as a JPEG coloured by step number.
#include <filesystem>
#include <iostream>

#include "brake.hpp"
#include "gcm.hpp"

int main()
{
    // D < 0 damps the brake into a focus at the origin: its domain is coloured by
    // the steps into it, cells that leave the box are grey.
    tessara::NonlinearBrake brake(1.0, 0.1, -5.0, 0.3, 1.0, 0.01, 0.1);
    tessara::GCM gcm(&brake, {0.0, 0.0}, {4.0, 4.0}, {200u, 200u}, 4);
    gcm.init();
    if (!gcm.solve())
        return 1;
    const std::filesystem::path image = std::filesystem::current_path() / "gcm_brake.jpg";
    if (!gcm.generateJpeg(image.string(), 0, 1, tessara::ColoringMethod::ByStep, 1.0, 1.0))
        return 1;
    std::cout << gcm.numberOfPersistentGroups << " absorbing cells; image written to " << image.string()
              << std::endl;
    return 0;
}
