#pragma once
// Functions whose arguments are bound to their parameters here rather than by pybind11, whose
// text for a call that does not fit repeats every argument's repr: a record's private keys, a
// password. Here a call that does not fit gets Python's own kind of message, naming the
// function and the parameter, never a value. Each parameter arrives as an object for the
// function to check and convert itself (see convert.hpp).
#include <pybind11/pybind11.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace qm::py_args {

namespace py = pybind11;

struct Param {
    Param(const char* name_) : name(name_) {}  // required
    Param(const char* name_, py::object fallback_) : name(name_), fallback(std::move(fallback_)) {}

    const char* name;
    py::object fallback;  // null for a required parameter
};

// One object per parameter, in order: the positional arguments, then the keywords, then the
// fallbacks. TypeError for too many positional arguments, an unknown keyword, a parameter given
// twice or a required one missing.
std::vector<py::object> bind(const char* function, const std::vector<Param>& params, const py::args& args,
                             const py::kwargs& kwargs);

namespace detail {
template <class F, std::size_t... I>
decltype(auto) call(const F& f, const std::vector<py::object>& bound, std::index_sequence<I...>) {
    return f(bound[I]...);
}
}  // namespace detail

// Defines `name` on `m`: `f` is called with one object per parameter.
template <std::size_t N, class F>
void def(py::module_ m, const char* name, const Param (&params)[N], F f, const char* doc) {
    m.def(
        name,
        [name, params = std::vector<Param>(params, params + N), f](const py::args& args, const py::kwargs& kwargs) {
            return detail::call(f, bind(name, params, args, kwargs), std::make_index_sequence<N>{});
        },
        doc);
}

// The same for a function without parameters.
template <class F>
void def(py::module_ m, const char* name, F f, const char* doc) {
    m.def(
        name,
        [name, f](const py::args& args, const py::kwargs& kwargs) {
            bind(name, {}, args, kwargs);
            return f();
        },
        doc);
}

}  // namespace qm::py_args
