#pragma once
// Native work done with the interpreter's lock let go, and the objects that let one caller at a
// time into such work.
#include <pybind11/pybind11.h>

#include <utility>

namespace qm::py_threads {

// op() with the interpreter's lock released; op touches nothing of the interpreter's.
template <class Op>
decltype(auto) without_lock(Op&& op) {
    pybind11::gil_scoped_release unlocked;
    return std::forward<Op>(op)();
}

// Marks a step of one object as under way for as long as it lives. A step that lets go of the
// interpreter's lock lets another thread call the same object meanwhile; that call is refused
// with ValueError(`message`) rather than let in.
class Running {
public:
    Running(bool& flag, const char* message) : flag_(flag) {
        if (flag_) throw pybind11::value_error(message);
        flag_ = true;
    }
    ~Running() { flag_ = false; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

private:
    bool& flag_;
};

}  // namespace qm::py_threads
