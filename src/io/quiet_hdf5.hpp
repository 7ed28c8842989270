// HDF5's own error report silenced for a scope, for the io layer's writer and reader.
#pragma once

#include <hdf5.h>

namespace tessara {

// HDF5 prints its error stack to stderr by default; while one of these lives it
// prints nothing, and the caller reports what failed in its own words.
class QuietHdf5 {
public:
    QuietHdf5()
    {
        H5Eget_auto2(H5E_DEFAULT, &function_, &data_);
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    }
    ~QuietHdf5() { H5Eset_auto2(H5E_DEFAULT, function_, data_); }
    QuietHdf5(const QuietHdf5&) = delete;
    QuietHdf5& operator=(const QuietHdf5&) = delete;

private:
    H5E_auto2_t function_ = nullptr;
    void* data_ = nullptr;
};

}  // namespace tessara
