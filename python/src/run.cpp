// Engine calls made from Python: the waiting thread that watches for signals, and Python models.
#include "run.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>
#include <streambuf>
#include <string>

#include <pybind11/numpy.h>

#include <tessara/core/output.hpp>

namespace tessara::python {

namespace {

// How often the waiting interpreter thread looks for Ctrl-C.
constexpr std::chrono::milliseconds signalPoll{20};

std::string formatState(const double* x, std::size_t dim)
{
    std::ostringstream text;
    text.precision(17);
    text << '(';
    for (std::size_t k = 0; k < dim; ++k) {
        text << (k ? ", " : "") << x[k];
    }
    text << ')';
    return text.str();
}

std::string formatShape(const py::array& a)
{
    std::ostringstream text;
    text << '(';
    for (py::ssize_t k = 0; k < a.ndim(); ++k) {
        text << (k ? ", " : "") << a.shape(k);
    }
    text << (a.ndim() == 1 ? ",)" : ")");
    return text.str();
}

// Text written by any thread, taken out by the interpreter's thread.
class Collector : public std::streambuf {
public:
    std::string take()
    {
        const std::lock_guard<std::mutex> guard(lock_);
        return std::exchange(text_, std::string());
    }

protected:
    int_type overflow(int_type c) override
    {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            const std::lock_guard<std::mutex> guard(lock_);
            text_.push_back(traits_type::to_char_type(c));
        }
        return traits_type::not_eof(c);
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        const std::lock_guard<std::mutex> guard(lock_);
        text_.append(s, static_cast<std::size_t>(n));
        return n;
    }

private:
    std::mutex lock_;
    std::string text_;
};

// Never destroyed: the library may write to it until the process ends.
Collector& collector()
{
    static Collector* instance = new Collector;
    return *instance;
}

}  // namespace

void collectMessages()
{
    static std::ostream* stream = new std::ostream(&collector());
    setMessageStream(stream);
}

void Run::logMessages()
{
    const std::string text = collector().take();
    if (text.empty()) {
        return;
    }
    const py::object log = py::module_::import("logging").attr("getLogger")("tessara").attr("info");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        log(line);
    }
}

Run::Run(unsigned threads, py::handle progress) : threads_(threads), progress_(progress) {}

Run::~Run()
{
    // The recorded error holds Python objects; drop them with the GIL.
    if (error_) {
        const py::gil_scoped_acquire gil;
        error_.reset();
    }
}

MapOptions Run::options()
{
    MapOptions options;
    options.threads = threads_;
    options.progress = [this](std::uint64_t done, std::uint64_t total) {
        // The Python callback hears of every report, also those after a stop
        // request, unless it is the one that failed.
        if (!progress_.is_none() && !progressFailed_) {
            const py::gil_scoped_acquire gil;
            try {
                if (progress_(done, total).is(py::bool_(false))) {
                    stop_.store(true);
                }
            } catch (py::error_already_set& error) {
                progressFailed_ = true;
                error.restore();
                fail();
            }
        }
        return !stopped();
    };
    return options;
}

void Run::fail()
{
    auto error = std::make_unique<py::error_already_set>();
    {
        const std::lock_guard<std::mutex> guard(errorLock_);
        if (!error_) {
            error_ = std::move(error);
        }
    }
    stop_.store(true);
}

void Run::fail(PyObject* type, const char* message)
{
    PyErr_SetString(type, message);
    fail();
}

namespace {

// Completion of one call, shared by the waiting thread and the thread that runs it.
struct Completion {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;

    void set()
    {
        const std::lock_guard<std::mutex> guard(lock);
        done = true;
        finished.notify_all();
    }
};

// One long-lived thread for the engine calls: OpenMP keeps a team of threads
// per thread that starts parallel regions, so calls from one thread reuse one
// team instead of starting a new one each time. A call made while it is busy
// (from another Python thread, or from a Python model inside a call) runs on a
// thread of its own instead. Never destroyed: it waits for work until the
// process ends.
class Worker {
public:
    static Worker& instance()
    {
        static Worker* worker = new Worker;
        return *worker;
    }

    // Starts task on the worker unless it is busy; false if it is.
    bool tryRun(std::function<void()> task)
    {
        const std::lock_guard<std::mutex> guard(lock_);
        if (busy_) {
            return false;
        }
        busy_ = true;
        task_ = std::move(task);
        wake_.notify_one();
        return true;
    }

private:
    Worker()
    {
        std::thread([this] { loop(); }).detach();
    }

    void loop()
    {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            wake_.wait(guard, [this] { return static_cast<bool>(task_); });
            std::function<void()> task = std::move(task_);
            task_ = nullptr;
            guard.unlock();
            task();
            task = nullptr;
            guard.lock();
            busy_ = false;
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::function<void()> task_;
    bool busy_ = false;
};

}  // namespace

void Run::wait(const std::function<void()>& body)
{
    const auto completion = std::make_shared<Completion>();
    // The task holds the completion, so that it outlives whichever side ends last.
    std::function<void()> task = [&body, completion] {
        {
            // A Python thread state for the whole call: Python models called on
            // this thread reuse it instead of making and clearing one per call.
            const py::gil_scoped_acquire gil;
            const py::gil_scoped_release unlocked;
            body();
        }
        completion->set();
    };
    const py::gil_scoped_release release;
    std::thread own;
    if (!Worker::instance().tryRun(task)) {
        own = std::thread(task);
    }
    std::unique_lock<std::mutex> guard(completion->lock);
    while (!completion->finished.wait_for(guard, signalPoll, [&] { return completion->done; })) {
        if (stopped()) {
            continue;
        }
        guard.unlock();
        {
            const py::gil_scoped_acquire gil;
            if (PyErr_CheckSignals() != 0) {
                fail();
            }
        }
        guard.lock();
    }
    guard.unlock();
    if (own.joinable()) {
        own.join();
    }
}

void Run::raiseRecordedError()
{
    const std::lock_guard<std::mutex> guard(errorLock_);
    if (error_) {
        error_->restore();
        error_.reset();
        throw py::error_already_set();
    }
}

PythonBatchMap::PythonBatchMap(py::handle function, std::size_t dim, bool sinkNonFinite, Run& run)
    : function_(function), dim_(dim), sinkNonFinite_(sinkNonFinite), run_(run)
{
}

void PythonBatchMap::operator()(std::size_t count, const double* states, double* images) const
{
    if (!call(count, states, images)) {
        std::fill(images, images + count * dim_, std::numeric_limits<double>::quiet_NaN());
    }
}

bool PythonBatchMap::call(std::size_t count, const double* states, double* images) const
{
    if (run_.stopped()) {
        return false;
    }
    const py::gil_scoped_acquire gil;
    // Another thread may have failed while this one waited for the GIL.
    if (run_.stopped()) {
        return false;
    }
    try {
        py::array_t<double> batch({static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(dim_)});
        std::copy(states, states + count * dim_, batch.mutable_data());
        return take(function_(batch), count, states, images);
    } catch (py::error_already_set& error) {
        error.restore();
        run_.fail();
    } catch (const std::exception& error) {
        run_.fail(PyExc_RuntimeError, error.what());
    }
    return false;
}

bool PythonBatchMap::take(const py::object& returned, std::size_t count, const double* states,
                          double* images) const
{
    if (!py::isinstance<py::array>(returned)) {
        const std::string message = "the model must return a numpy.ndarray of float64, it returned " +
                                    std::string(py::str(py::type::of(returned).attr("__name__")));
        run_.fail(PyExc_TypeError, message.c_str());
        return false;
    }
    const auto array = py::reinterpret_borrow<py::array>(returned);
    if (!array.dtype().is(py::dtype::of<double>())) {
        const std::string message = "the model must return float64 images, it returned dtype " +
                                    std::string(py::str(array.dtype()));
        run_.fail(PyExc_TypeError, message.c_str());
        return false;
    }
    if (array.ndim() != 2 || static_cast<std::size_t>(array.shape(0)) != count ||
        static_cast<std::size_t>(array.shape(1)) != dim_) {
        const std::string message = "the model returned an array of shape " + formatShape(array) + " for " +
                                    std::to_string(count) + " states of dimension " + std::to_string(dim_) +
                                    "; expected (" + std::to_string(count) + ", " + std::to_string(dim_) +
                                    ")";
        run_.fail(PyExc_ValueError, message.c_str());
        return false;
    }
    const auto image = array.unchecked<double, 2>();
    for (std::size_t i = 0; i < count; ++i) {
        double* row = images + i * dim_;
        for (std::size_t k = 0; k < dim_; ++k) {
            row[k] = image(static_cast<py::ssize_t>(i), static_cast<py::ssize_t>(k));
        }
        if (sinkNonFinite_) {
            continue;
        }
        for (std::size_t k = 0; k < dim_; ++k) {
            if (!std::isfinite(row[k])) {
                const std::string message = "the model returned the non-finite image " + formatState(row, dim_) +
                                            " for the state " + formatState(states + i * dim_, dim_) +
                                            "; with nonfinite=\"sink\" such states go to the sink";
                run_.fail(PyExc_ValueError, message.c_str());
                return false;
            }
        }
    }
    return true;
}

PythonSystem::PythonSystem(py::handle function, std::size_t dimension, bool sinkNonFinite, std::size_t batch,
                           Run& run)
    : map_(function, dimension, sinkNonFinite, run), batch_(batch), run_(run)
{
    dim = dimension;
}

arma::Col<double> PythonSystem::step(const arma::Col<double>& x) const
{
    arma::Col<double> image(x.n_elem);
    stepMany(1, x.memptr(), image.memptr());
    return image;
}

void PythonSystem::stepMany(std::size_t count, const double* states, double* images) const
{
    const auto d = static_cast<std::size_t>(dim);
    for (std::size_t first = 0; first < count; first += batch_) {
        const std::size_t n = std::min(batch_, count - first);
        map_(n, states + first * d, images + first * d);
        if (run_.stopped()) {
            throw Cancelled();
        }
    }
}

}  // namespace tessara::python
