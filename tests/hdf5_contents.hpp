// What an HDF5 file holds, object by object, so that two files can be compared
// whatever the order and the addresses of their objects. Test units that
// include it link HDF5 themselves.
#pragma once

#include <hdf5.h>

#include <map>
#include <string>
#include <vector>

namespace tessara::test {

namespace detail {

using Contents = std::map<std::string, std::string>;

inline std::string bytesOf(const void* data, std::size_t size)
{
    return std::string(static_cast<const char*>(data), size);
}

// A type, a shape and the values, as bytes in the native form of the stored type.
inline std::string valuesOf(hid_t object, hid_t type, hid_t space, bool dataset)
{
    const hssize_t points = H5Sget_simple_extent_npoints(space);
    const int rank = H5Sget_simple_extent_ndims(space);
    std::vector<hsize_t> dims(static_cast<std::size_t>(rank > 0 ? rank : 0));
    if (rank > 0)
        H5Sget_simple_extent_dims(space, dims.data(), nullptr);
    std::string text = "class " + std::to_string(H5Tget_class(type)) + " size " + std::to_string(H5Tget_size(type)) +
                       " dims";
    for (hsize_t d : dims)
        text += " " + std::to_string(d);
    text += ": ";
    if (points == 0)
        return text;
    if (H5Tis_variable_str(type) > 0) {
        std::vector<char*> strings(static_cast<std::size_t>(points), nullptr);
        const herr_t read = dataset ? H5Dread(object, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, strings.data())
                                    : H5Aread(object, type, strings.data());
        if (read < 0)
            return text + "unreadable";
        for (char* s : strings)
            text += std::string(s != nullptr ? s : "(null)") + '\0';
        H5Dvlen_reclaim(type, space, H5P_DEFAULT, strings.data());
        return text;
    }
    const hid_t native = H5Tget_native_type(type, H5T_DIR_ASCEND);
    std::vector<unsigned char> values(static_cast<std::size_t>(points) * H5Tget_size(native));
    const herr_t read = dataset ? H5Dread(object, native, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data())
                                : H5Aread(object, native, values.data());
    H5Tclose(native);
    return read < 0 ? text + "unreadable" : text + bytesOf(values.data(), values.size());
}

inline herr_t addAttribute(hid_t location, const char* name, const H5A_info_t*, void* data)
{
    auto& [contents, prefix] = *static_cast<std::pair<Contents*, std::string>*>(data);
    const hid_t a = H5Aopen(location, name, H5P_DEFAULT);
    const hid_t type = H5Aget_type(a);
    const hid_t space = H5Aget_space(a);
    (*contents)[prefix + "@" + name] = valuesOf(a, type, space, false);
    H5Sclose(space);
    H5Tclose(type);
    H5Aclose(a);
    return 0;
}

// A dataset's chunk shape and filters, beside its values.
inline std::string layoutOf(hid_t set)
{
    const hid_t properties = H5Dget_create_plist(set);
    std::string text = "layout " + std::to_string(H5Pget_layout(properties));
    if (H5Pget_layout(properties) == H5D_CHUNKED) {
        hsize_t chunk[H5S_MAX_RANK];
        const int rank = H5Pget_chunk(properties, H5S_MAX_RANK, chunk);
        for (int k = 0; k < rank; ++k)
            text += " " + std::to_string(chunk[k]);
    }
    for (int k = 0; k < H5Pget_nfilters(properties); ++k) {
        unsigned flags = 0;
        std::size_t count = 8;
        unsigned values[8] = {};
        const H5Z_filter_t filter =
            H5Pget_filter2(properties, static_cast<unsigned>(k), &flags, &count, values, 0, nullptr, nullptr);
        text += " filter " + std::to_string(filter);
        for (std::size_t v = 0; v < count && v < 8; ++v)
            text += " " + std::to_string(values[v]);
    }
    H5Pclose(properties);
    return text;
}

inline herr_t addObject(hid_t file, const char* name, const H5O_info_t* info, void* data)
{
    Contents& contents = *static_cast<Contents*>(data);
    const hid_t object = H5Oopen(file, name, H5P_DEFAULT);
    std::pair<Contents*, std::string> attributes{&contents, name};
    H5Aiterate2(object, H5_INDEX_NAME, H5_ITER_INC, nullptr, addAttribute, &attributes);
    if (info->type == H5O_TYPE_DATASET) {
        const hid_t type = H5Dget_type(object);
        const hid_t space = H5Dget_space(object);
        contents[name] = layoutOf(object) + "; " + valuesOf(object, type, space, true);
        H5Sclose(space);
        H5Tclose(type);
    } else {
        contents[name] = "object " + std::to_string(info->type);
    }
    H5Oclose(object);
    return 0;
}

}  // namespace detail

// Every object of the file by name ("." the root), its datasets' layouts,
// filters, types, shapes and values, and every attribute ("name@attribute");
// empty for a file that cannot be opened.
inline std::map<std::string, std::string> hdf5Contents(const std::string& path)
{
    detail::Contents contents;
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (file < 0)
        return contents;
    H5Ovisit(file, H5_INDEX_NAME, H5_ITER_INC, detail::addObject, &contents);
    H5Fclose(file);
    return contents;
}

}  // namespace tessara::test
