#pragma once
// Native work done with the interpreter's lock released that has to be over before the
// interpreter finishes. OpenSSL's exit-time cleanup runs after the interpreter, and a daemon
// thread still inside OpenSSL then crashes the process. A module that does such work closes its
// gate when the interpreter's atexit handlers run: work under way is waited for, a few seconds
// at most and with the lock released, and work asked for afterwards is refused. Each module
// has a gate of its own.
//
// A thread whose work ends once the gate is closed does not take the lock back: it is held
// where it is until the process ends, as Python 3.14 holds any daemon thread at its exit. The
// interpreters before it end such a thread by unwinding its stack, whose C++ frames would then
// release objects without the lock.
#include <pybind11/pybind11.h>

#include <utility>

namespace qm::py_exit {

// How long the exit waits for work under way; past it the interpreter finishes anyway.
inline constexpr double kExitWaitSeconds = 5.0;

// Registers the closing of this module's gate with the interpreter's atexit. Called once,
// from the module's init.
void close_gate_at_exit();

namespace detail {
// With the lock held: counts one more piece of work, or throws std::runtime_error (a
// RuntimeError in Python) once the gate is closed.
void enter();
// Without the lock: counts it done; does not return once the gate is closed.
void leave();

struct Leaving {
    Leaving() = default;
    Leaving(const Leaving&) = delete;
    Leaving& operator=(const Leaving&) = delete;
    ~Leaving() { leave(); }
};
}  // namespace detail

// `op()` with the interpreter's lock released, as one piece of this module's work.
template <class Op>
decltype(auto) without_lock(Op&& op) {
    detail::enter();
    pybind11::gil_scoped_release unlocked;
    const detail::Leaving leaving;  // before the lock is taken back, on every way out
    return std::forward<Op>(op)();
}

}  // namespace qm::py_exit
