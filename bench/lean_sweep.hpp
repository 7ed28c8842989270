// The brake sweep's runs written lean: plain doubles, flat arrays, the same map, solve, merge and JPEG.
#pragma once

#include <jpeglib.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "plain_brake.hpp"

namespace bench {

// A 2-D grid over the box center +- width/2 with the library's index rule:
// index 1 + cx + cy nx, 0 for the sink.
struct LeanGrid {
    double centerX, centerY, widthX, widthY;
    unsigned nx, ny;

    double sizeX() const { return widthX / static_cast<double>(nx); }
    double sizeY() const { return widthY / static_cast<double>(ny); }

    // The library's cell of a state, with its face expressions and NaN rules.
    std::uint32_t indexOf(Pair s) const
    {
        const double lowerX = centerX - widthX * 0.5, lowerY = centerY - widthY * 0.5;
        const double upperX = widthX * 0.5 + centerX, upperY = widthY * 0.5 + centerY;
        // A NaN passes this test, since its comparisons are all false, and so does a state exactly
        // on an upper face; the quotient test below sends both to the sink.
        if (s.x - lowerX < 0.0 || s.v - lowerY < 0.0 || s.x - upperX > 0.0 || s.v - upperY > 0.0) {
            return 0;
        }
        const double qx = (s.x - lowerX) / sizeX();
        const double qy = (s.v - lowerY) / sizeY();
        // Negated so that a NaN counts as outside. It also keeps the casts below in range: with nx
        // = 4, a state on the upper face has qx = 4 and returns 0.
        if (!(qx >= 0.0 && qx < static_cast<double>(nx)) || !(qy >= 0.0 && qy < static_cast<double>(ny))) {
            return 0;
        }
        // On a 4 x 4 grid with centre 0 and width 4, the state (0.5, -1.5) has qx = 2.5 and qy =
        // 0.5, so its index is 1 + 2 + 0 = 3.
        return 1u + static_cast<std::uint32_t>(std::floor(qx)) + static_cast<std::uint32_t>(std::floor(qy)) * nx;
    }
};

// Images, groups and steps of every cell, sink included.
struct LeanResult {
    // Parallel arrays indexed by cell. After leanSolve, step 0 marks a periodic cell, which
    // leanMerge relies on.
    std::vector<std::uint32_t> image, group, step;
};

// Maps every cell centre on all threads, in small chunks.
inline void leanMap(const PlainBrake& brake, const LeanGrid& grid, LeanResult& r)
{
    // Computed in unsigned arithmetic, so nx * ny + 1 must fit in 32 bits.
    const std::uint32_t cells = grid.nx * grid.ny + 1;
    // The loop starts at cell 1, so the 0 filled in here stays as the sink's image and makes it a
    // fixed point.
    r.image.assign(cells, 0);
    const double firstX = (grid.centerX - grid.widthX * 0.5) + grid.sizeX() * 0.5;
    const double firstY = (grid.centerY - grid.widthY * 0.5) + grid.sizeY() * 0.5;
#pragma omp parallel for schedule(dynamic, 16)
    // Each iteration writes only its own image[k], so no lock is needed. Chunks are handed out
    // dynamically because the adaptive step costs more for some states than for others.
    for (std::uint32_t k = 1; k < cells; ++k) {
        // The inverse of indexOf: with nx = 4, k = 6 gives cx = 1 and cy = 1, and 1 + 1 + 1 * 4 is
        // 6 again.
        const std::uint32_t cx = (k - 1) % grid.nx, cy = (k - 1) / grid.nx;
        const Pair centre{firstX + static_cast<double>(cx) * grid.sizeX(), firstY + static_cast<double>(cy) * grid.sizeY()};
        r.image[k] = grid.indexOf(brake.step(centre));
    }
}

// The simple-mapping solve: traces every unvisited cell to a new or known group.
inline void leanSolve(LeanResult& r, std::vector<std::uint32_t>& periodicity,
                      std::vector<std::vector<std::uint32_t>>& periodic)
{
    const std::size_t cells = r.image.size();
    r.group.assign(cells, 0);
    r.step.assign(cells, 0);
    // 0 is unvisited, 1 is on the current trace, 2 is finished with group and step set.
    std::vector<std::uint8_t> status(cells, 0);
    std::vector<std::uint32_t> trace;
    // Starting at the sink, which maps to itself, gives it group 0 with period 1; leanMerge and
    // colourByStep depend on that number.
    for (std::uint32_t i = 0; i < cells; ++i) {
        if (status[i] != 0) {
            continue;
        }
        trace.clear();
        std::uint32_t c = i;
        // Ends because each pass marks one more cell. Images are not checked here, so each must be
        // below the cell count.
        while (status[c] == 0) {
            status[c] = 1;
            trace.push_back(c);
            c = r.image[c];
        }
        std::uint32_t g, s;
        std::size_t tail = trace.size();
        // The walk met its own trace, so the cells from c onwards form a new cycle. For the trace
        // 5, 7, 9 with 7 as the image of 9, start is 1, the period is 2 and cell 5 gets step 1.
        if (status[c] == 1) {
            std::size_t start = trace.size() - 1;
            while (trace[start] != c) {
                --start;
            }
            g = static_cast<std::uint32_t>(periodicity.size());
            periodicity.push_back(static_cast<std::uint32_t>(trace.size() - start));
            std::vector<std::uint32_t>& members = periodic.emplace_back();
            for (std::size_t t = trace.size(); t-- > start;) {
                r.group[trace[t]] = g;
                r.step[trace[t]] = 0;
                status[trace[t]] = 2;
                members.push_back(trace[t]);
            }
            tail = start;
            s = 0;
        } else {
            g = r.group[c];
            s = r.step[c];
        }
        // Backwards, since the last cell of the tail is nearest to the group: if c has step 3, a
        // trace of two cells gets steps 5 and 4.
        for (std::size_t t = tail; t-- > 0;) {
            r.group[trace[t]] = g;
            r.step[trace[t]] = ++s;
            status[trace[t]] = 2;
        }
    }
}

// Joins groups whose periodic cells touch (8-neighbourhood), `passes` times.
inline void leanMerge(const LeanGrid& grid, LeanResult& r, std::vector<std::uint32_t>& periodicity,
                      std::vector<std::vector<std::uint32_t>>& periodic, int passes)
{
    for (int pass = 0; pass < passes && !periodicity.empty(); ++pass) {
        const std::size_t groups = periodicity.size();
        std::vector<std::uint32_t> label(groups);
        for (std::uint32_t j = 0; j < groups; ++j) {
            label[j] = j;
        }
        // Group 0 is left out, so the sink is never joined; this also keeps member - 1 below from
        // wrapping at cell 0.
        for (std::uint32_t j = 1; j < groups; ++j) {
            for (std::uint32_t member : periodic[j]) {
                const long nx = grid.nx, ny = grid.ny;
                const long cx = (member - 1) % nx, cy = (member - 1) / nx;
                for (long dy = -1; dy <= 1; ++dy) {
                    for (long dx = -1; dx <= 1; ++dx) {
                        const long x = cx + dx, y = cy + dy;
                        // Cells beyond an edge are skipped, not wrapped round; the coordinates are
                        // signed so that -1 can be tested.
                        if ((dx == 0 && dy == 0) || x < 0 || y < 0 || x >= nx || y >= ny) {
                            continue;
                        }
                        const std::uint32_t n = 1 + static_cast<std::uint32_t>(x + y * nx);
                        const std::uint32_t h = r.group[n];
                        // Labels only go down, and one pass may not join a whole chain. If groups
                        // 1 and 2 both touch 3 but not each other, 3 takes label 1 and 2 keeps its
                        // own; the next pass joins them.
                        if (r.step[n] == 0 && h > j && label[j] < label[h]) {
                            label[h] = label[j];
                        }
                    }
                }
            }
        }
        std::vector<char> used(groups, 0);
        for (std::uint32_t j = 0; j < groups; ++j) {
            used[label[j]] = 1;
        }
        // Closes the gaps in ascending order, so group 0 keeps its number: labels 0, 1, 1, 3
        // become 0, 1, 1, 2.
        std::vector<std::uint32_t> renumbered(groups);
        std::uint32_t count = 0;
        for (std::uint32_t v = 0; v < groups; ++v) {
            if (used[v]) {
                renumbered[v] = count++;
            }
        }
        std::vector<std::vector<std::uint32_t>> joined(count);
        std::vector<std::uint32_t> periods(count, 0);
        for (std::uint32_t j = 0; j < groups; ++j) {
            label[j] = renumbered[label[j]];
            joined[label[j]].insert(joined[label[j]].end(), periodic[j].begin(), periodic[j].end());
            // Periods add up, so a joined group's periodicity is its number of periodic cells, not
            // the length of one cycle.
            periods[label[j]] += periodicity[j];
        }
        for (std::uint32_t& g : r.group) {
            g = label[g];
        }
        periodic = std::move(joined);
        periodicity = std::move(periods);
    }
}

// The library's colouring by step (hue from the step, grey for the sink's
// group), with its single-precision bracket and truncation to 8 bits.
inline void colourByStep(std::uint32_t group, std::uint32_t step, unsigned char rgb[3])
{
    // The hue runs through six sectors in 1000 steps: step 250 gives h = 1.5. Larger steps stay in
    // the last branch.
    const double h = 6.0 * (static_cast<double>(step) / 1000.0);
    const double sat = group == 0 ? 0.0 : 0.8, v = 0.8;
    const double c = sat * v;
    const float bracket = 1.0f - std::fabs(std::fmod(static_cast<float>(h), 2.0f) - 1.0f);
    const double x = c * static_cast<double>(bracket);
    double p[3];
    if (h < 1.0) {
        p[0] = c, p[1] = x, p[2] = 0.0;
    } else if (h < 2.0) {
        p[0] = x, p[1] = c, p[2] = 0.0;
    } else if (h < 3.0) {
        p[0] = 0.0, p[1] = c, p[2] = x;
    } else if (h < 4.0) {
        p[0] = 0.0, p[1] = x, p[2] = c;
    } else if (h < 5.0) {
        p[0] = x, p[1] = 0.0, p[2] = c;
    } else {
        p[0] = c, p[1] = 0.0, p[2] = x;
    }
    for (int i = 0; i < 3; ++i) {
        // Adding v - c lifts all channels to the brightness v. Step 250 outside group 0 has red
        // 0.32 + 0.16 = 0.48, which is 122.4 and is cut to 122.
        rgb[i] = static_cast<unsigned char>(static_cast<unsigned int>((p[i] + (v - c)) * 255.0));
    }
}

// One pixel per cell, the highest row of cells on top, JPEG quality 80.
inline bool leanJpeg(const std::string& fileName, const LeanGrid& grid, const LeanResult& r)
{
    std::vector<JSAMPLE> pixels(static_cast<std::size_t>(grid.nx) * grid.ny * 3);
    for (unsigned row = 0; row < grid.ny; ++row) {
        // Image rows run downwards and cell rows upwards, so row 0 takes y = ny - 1.
        const unsigned y = grid.ny - 1 - row;
        for (unsigned x = 0; x < grid.nx; ++x) {
            const std::uint32_t k = 1 + x + y * grid.nx;
            colourByStep(r.group[k], r.step[k], &pixels[(static_cast<std::size_t>(row) * grid.nx + x) * 3]);
        }
    }
    FILE* file = std::fopen(fileName.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    // The error handler must be set before jpeg_create_compress, which may already report through
    // it.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.image_width = grid.nx;
    info.image_height = grid.ny;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    // After jpeg_set_defaults, which would otherwise overwrite the quality; the defaults in turn
    // need in_color_space set first.
    jpeg_set_quality(&info, 80, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW rowPointer = &pixels[static_cast<std::size_t>(info.next_scanline) * grid.nx * 3];
        jpeg_write_scanlines(&info, &rowPointer, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // Closing flushes the last buffered bytes, so a failed write at this point also returns false.
    return std::fclose(file) == 0;
}

// One run of the sweep: map, solve, merge three times, write the image.
inline bool leanRun(const PlainBrake& brake, const LeanGrid& grid, const std::string& fileName)
{
    LeanResult r;
    // Both must start empty, because leanSolve numbers a new group by the current size of
    // periodicity.
    std::vector<std::uint32_t> periodicity;
    std::vector<std::vector<std::uint32_t>> periodic;
    leanMap(brake, grid, r);
    leanSolve(r, periodicity, periodic);
    leanMerge(grid, r, periodicity, periodic, 3);
    return leanJpeg(fileName, grid, r);
}

}  // namespace bench
