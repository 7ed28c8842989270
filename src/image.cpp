// Result images: the colour of a cell, and the JPEG and GIF writers.
#include "scm.hpp"

namespace tessara {

// Gives back the colour triple unchanged, a colour of three zeros whatever the group, step and
// method, and false from both image calls. The calls share no state and need no order. No file is
// created, so a caller has to read the false as no image written.
arma::Col<double> hsv2rgb(const arma::Col<double>& hsv)
{
    // TODO(images)
    return hsv;
}

arma::Col<unsigned int> SCM::createRgbColor(unsigned long long group, unsigned long long step,
                                            ColoringMethod method) const
{
    // TODO(images)
    (void)group;
    (void)step;
    (void)method;
    return arma::Col<unsigned int>(3, arma::fill::zeros);
}

bool SCM::generateJpeg(std::string fileName, unsigned long long xDim, unsigned long long yDim,
                       ColoringMethod method, double, double) const
{
    // TODO(images)
    (void)fileName;
    (void)xDim;
    (void)yDim;
    (void)method;
    return false;
}

bool SCM::generateGif(std::string fileName, unsigned long long xDim, unsigned long long yDim,
                      ColoringMethod method, double, double) const
{
    // TODO(images)
    (void)fileName;
    (void)xDim;
    (void)yDim;
    (void)method;
    return false;
}

}  // namespace tessara
