#pragma once
// The interpreter's signal handlers run from inside a long native step (SQLite's progress
// handler, a key derivation), so that a Ctrl-C ends the step with the handler's
// KeyboardInterrupt instead of once the step is over.
#include <pybind11/pybind11.h>

#include <optional>

namespace qm::py_signals {

namespace py = pybind11;

// A stop check for the core: runs the handlers of the signals that have arrived (on the main
// thread; elsewhere the interpreter leaves them for later) and answers true once one has raised,
// keeping what it raised. Call it with the interpreter's lock held: a step that runs without it
// takes it for the call.
class SignalCheck {
public:
    bool operator()();
    // Raises again what a handler raised, if one did.
    void rethrow_caught() const;

private:
    std::optional<py::error_already_set> caught_;
};

}  // namespace qm::py_signals
