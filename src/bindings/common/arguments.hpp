#pragma once
// A call's arguments matched to its parameters by position and keyword, as the interpreter
// matches them, for functions whose arguments must never show in an error: pybind11's own
// matching answers a call it cannot match with the repr of every argument, a pairing record's
// private keys or a password included. Here a call that does not fit gets the interpreter's
// kind of message, naming the function and the parameter, never a value. Each parameter
// arrives as an object for the function to check and convert itself (see convert.hpp).
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "bindings/common/convert.hpp"

namespace qm::py_arguments {

namespace py = pybind11;

struct Parameter {
    Parameter(const char* name_) : name(name_) {}  // required
    Parameter(const char* name_, py::object fallback_) : name(name_), fallback(std::move(fallback_)) {}

    const char* name;
    py::object fallback;  // null for a required parameter
};

// The arguments of a call to `function` ("save", "Lockdown.request"), one per parameter in
// order: the positional ones, then the keywords, then the fallbacks. TypeError for too many
// positional arguments, an unknown keyword, a parameter given twice or a required one missing.
std::vector<py::object> match(const char* function, const std::vector<Parameter>& parameters, const py::args& args,
                              const py::kwargs& kwargs);

// The object of class `T` that method `method` ("Lockdown.request") was called on; TypeError
// naming the type of anything else, which a call through the class may hand it.
template <class T>
T& self_as(py::handle self, const char* method) {
    if (!py::isinstance<T>(self))
        throw py::type_error(std::string("descriptor '") + method + "' doesn't apply to a '" +
                             py_convert::type_name(self) + "' object");
    return self.cast<T&>();
}

namespace detail {
template <class F, class... Before, std::size_t... I>
decltype(auto) call(const F& f, const std::vector<py::object>& matched, std::index_sequence<I...>, Before&&... before) {
    return f(std::forward<Before>(before)..., matched[I]...);
}
}  // namespace detail

// `f` as a function that takes any call (for m.def, py::init, py::cpp_function): it is called
// with one object per parameter.
template <std::size_t N, class F>
auto function(const char* name, const Parameter (&parameters)[N], F f) {
    return [name, parameters = std::vector<Parameter>(parameters, parameters + N), f](const py::args& args,
                                                                                      const py::kwargs& kwargs) {
        return detail::call(f, match(name, parameters, args, kwargs), std::make_index_sequence<N>{});
    };
}

// The same for a method ("Keybag.unlock"): `f` is called with the object it was called on, as
// it comes, then one object per parameter.
template <std::size_t N, class F>
auto method(const char* name, const Parameter (&parameters)[N], F f) {
    return [name, parameters = std::vector<Parameter>(parameters, parameters + N), f](
               py::handle self, const py::args& args, const py::kwargs& kwargs) {
        return detail::call(f, match(name, parameters, args, kwargs), std::make_index_sequence<N>{}, self);
    };
}

// Defines `name` on `m` as function() makes it.
template <std::size_t N, class F>
void def(py::module_ m, const char* name, const Parameter (&parameters)[N], F f, const char* doc) {
    m.def(name, function(name, parameters, std::move(f)), doc);
}

// The same for a function without parameters.
template <class F>
void def(py::module_ m, const char* name, F f, const char* doc) {
    m.def(
        name,
        [name, f](const py::args& args, const py::kwargs& kwargs) {
            match(name, {}, args, kwargs);
            return f();
        },
        doc);
}

}  // namespace qm::py_arguments
