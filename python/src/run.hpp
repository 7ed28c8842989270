// Engine calls made from Python: off the interpreter's thread with the GIL released, stopped by
// Ctrl-C or by a Python model that fails, and Python callables as vectorised models.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <pybind11/pybind11.h>

#include <tessara/core/engine.hpp>
#include <tessara/core/system.hpp>

namespace tessara::python {

namespace py = pybind11;

// One long engine call and what its callbacks share: a stop request and the
// Python error that caused it.
//
// The call runs on a thread of its own while the interpreter's thread waits with
// the GIL released and, every few tens of milliseconds, takes the GIL to let
// Python run its signal handlers: Ctrl-C raises KeyboardInterrupt there, which
// stops the call through MapOptions::progress. Once the call has returned or
// thrown, the first Python error recorded (the interrupt, or a Python model's
// exception) is raised in its place; otherwise the call's own result or C++
// exception comes back.
//
// A Python progress callable, if given, is called as progress(done, total)
// whenever the engine reports progress, with the GIL held, also after a stop
// request; returning False stops the call, which then ends in
// tessara.Cancelled, and an exception it raises comes out of the call. It must
// stay alive for the run.
//
// The library's messages (the analyses' summaries, solve failures) are
// collected while the call runs and passed on afterwards, line by line, to
// Python's logger "tessara" at level INFO: quiet unless the user turns logging on.
class Run {
public:
    explicit Run(unsigned threads, py::handle progress = py::none());
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run();

    // Options for the engine: the thread count and a progress callback that
    // reports to Python and stops the mapping once a stop was requested.
    MapOptions options();

    bool stopped() const { return stop_.load(std::memory_order_relaxed); }

    // Records the Python error that is set now (the caller holds the GIL and the
    // error indicator is set) and requests a stop. Only the first is kept.
    void fail();
    // Sets a Python exception of the given type with a message, then fail().
    void fail(PyObject* type, const char* message);

    // Calls work(options()) as described above; the caller holds the GIL.
    template <class Work>
    auto operator()(Work work) -> decltype(work(std::declval<const MapOptions&>()))
    {
        using Result = decltype(work(std::declval<const MapOptions&>()));
        std::optional<Result> result;
        std::exception_ptr failure;
        const MapOptions mapOptions = options();
        wait([&] {
            try {
                result.emplace(work(mapOptions));
            } catch (...) {
                failure = std::current_exception();
            }
        });
        logMessages();
        raiseRecordedError();
        if (failure) {
            std::rethrow_exception(failure);
        }
        return std::move(*result);
    }

private:
    // Runs body on a new thread and waits for it, the GIL released, checking for signals.
    void wait(const std::function<void()>& body);
    // Hands the messages collected so far to Python's logging (GIL held).
    static void logMessages();
    // Throws py::error_already_set for the recorded error, if any (GIL held).
    void raiseRecordedError();

    unsigned threads_;
    py::handle progress_;
    bool progressFailed_ = false;  // touched by the engine's reporting thread only
    std::atomic<bool> stop_{false};
    std::mutex errorLock_;
    std::unique_ptr<py::error_already_set> error_;
};

// Sends the library's message stream into the collector that Run empties into
// Python's logging; called once, when the module is imported.
void collectMessages();

// A Python callable as a vectorised model: it receives an (N, dim) float64
// array of states and must return an (N, dim) float64 array of their images.
// A call that raises, or returns anything else, stops the run with a TypeError
// or ValueError that says what came back. Non-finite images go to the sink when
// sinkNonFinite is set, as for the built-in models; otherwise they stop the run
// with a ValueError that names the state. After a stop the remaining batches are
// not passed to Python; their images are NaN, which the grid sends to the sink.
class PythonBatchMap {
public:
    // function must stay alive for the run; the map holds no reference, so that
    // the engine may copy it without the GIL.
    PythonBatchMap(py::handle function, std::size_t dim, bool sinkNonFinite, Run& run);

    void operator()(std::size_t count, const double* states, double* images) const;

private:
    // One call of the function; false when it was not made or failed.
    bool call(std::size_t count, const double* states, double* images) const;
    // Checks the returned object and copies it into images; false after fail().
    bool take(const py::object& returned, std::size_t count, const double* states, double* images) const;

    py::handle function_;
    std::size_t dim_;
    bool sinkNonFinite_;
    Run& run_;
};

// The same callable as a System, for the stages that follow true orbits: step
// passes it one state, stepMany at most `batch` states per call, each call with
// the GIL taken. Threads calling it at once wait for the GIL in turn, and its
// hand-over between many threads costs more than a small call: run the stages
// on one thread (Mapper::systemThreads). The checks and the nonfinite
// rule are PythonBatchMap's. Once the run has stopped (the callable failed,
// Ctrl-C, a progress callable) every step throws Cancelled without calling
// Python, so that the analysis ends at once; Run then raises the recorded
// error in its place.
class PythonSystem : public System {
public:
    PythonSystem(py::handle function, std::size_t dimension, bool sinkNonFinite, std::size_t batch, Run& run);

    arma::Col<double> step(const arma::Col<double>& x) const override;
    void stepMany(std::size_t count, const double* states, double* images) const override;

private:
    PythonBatchMap map_;
    std::size_t batch_;
    Run& run_;
};

}  // namespace tessara::python
