/*
 * Advances a packed array of states one by one through the model's step, checking each result's
 * length before copying it out.
 */
#include <tessara/core/system.hpp>

#include <stdexcept>
#include <string>

namespace tessara {

void System::stepMany(std::size_t count, const double* states, double* images) const
{
    const auto d = static_cast<std::size_t>(dim);
    for (std::size_t i = 0; i < count; ++i) {
        // A view of state i without a copy; the constructor takes a non-const pointer, hence the
        // cast.
        const arma::Col<double> x(const_cast<double*>(states + i * d), d, false, true);
        const arma::Col<double> y = step(x);
        if (y.n_elem != d)
            throw std::runtime_error("a model's step returned " + std::to_string(y.n_elem) + " values for a state of " +
                                     std::to_string(d));
        for (std::size_t k = 0; k < d; ++k)
            images[i * d + k] = y[k];
    }
}

}  // namespace tessara
