/*
 * Counts the native work in progress and, at interpreter exit, shuts out newcomers and waits for
 * the count to reach zero or the time to run out. One mutex guards both counter and flag, so a
 * call to enter() is either counted before the closing or refused.
 */
#include "bindings/common/exit_gate.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stdexcept>

namespace py = pybind11;

namespace qm::py_exit {

namespace {

struct Gate {
    std::mutex mutex;
    std::condition_variable idle;
    std::condition_variable never;  // what held threads wait for
    std::size_t running = 0;
    bool closed = false;
};

// Never destroyed: held threads wait on it until the process ends.
Gate& gate() {
    static Gate* const g = new Gate;
    return *g;
}

void close_and_wait() {
    Gate& g = gate();
    // Declared before the mutex lock, so the mutex is let go before the interpreter's lock is
    // taken back. The other order could deadlock with enter(), which waits for the mutex while
    // holding the interpreter's lock.
    py::gil_scoped_release unlocked;
    std::unique_lock<std::mutex> lock(g.mutex);
    g.closed = true;
    g.idle.wait_for(lock, std::chrono::duration<double>(kExitWaitSeconds), [&] { return g.running == 0; });
}

}  // namespace

void close_gate_at_exit() { py::module_::import("atexit").attr("register")(py::cpp_function(&close_and_wait)); }

namespace detail {

void enter() {
    Gate& g = gate();
    const std::lock_guard<std::mutex> lock(g.mutex);
    if (g.closed) throw std::runtime_error("The application is shutting down; no new work is started.");
    ++g.running;
}

void leave() {
    Gate& g = gate();
    std::unique_lock<std::mutex> lock(g.mutex);
    if (--g.running == 0) g.idle.notify_all();
    while (g.closed) g.never.wait(lock);
}

}  // namespace detail

}  // namespace qm::py_exit
