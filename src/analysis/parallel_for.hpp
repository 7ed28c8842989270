// A parallel loop over independent items for the analyses, carrying the first exception out.
// Internal header: not installed, not part of the public interface.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>

namespace tessara::detail {

// Runs work(a, b) over chunks [a, b) of 0..count-1 on `threads` threads (0: all
// cores), chunks handed out as threads become free. After a failure the other
// chunks are skipped and the first exception is rethrown.
template <class Work>
void parallelChunks(std::size_t count, std::size_t chunk, unsigned threads, const Work& work)
{
    std::exception_ptr failure;
    std::mutex lock;
    bool failed = false;
    const std::int64_t chunks = static_cast<std::int64_t>((count + chunk - 1) / std::max<std::size_t>(chunk, 1));
    if (chunks == 0)
        return;
    // No more threads than chunks: waking idle ones costs more than small work on a loaded machine.
    const int team = static_cast<int>(
        std::min<std::int64_t>(chunks, threads == 0 ? omp_get_max_threads() : static_cast<int>(threads)));
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (std::int64_t k = 0; k < chunks; ++k) {
        {
            const std::lock_guard<std::mutex> guard(lock);
            if (failed)
                continue;
        }
        const std::size_t a = static_cast<std::size_t>(k) * chunk;
        try {
            work(a, std::min(count, a + chunk));
        } catch (...) {
            const std::lock_guard<std::mutex> guard(lock);
            if (!failure)
                failure = std::current_exception();
            failed = true;
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace tessara::detail
