#pragma once
// A call's arguments matched to its parameters by position and keyword, as the interpreter
// matches them, for functions whose arguments must never show in an error: pybind11's own
// matching answers a call it cannot match with the repr of every argument, a pairing record
// and its private key included. Such a function is bound as taking (py::args, py::kwargs), a
// method as taking (py::handle self, py::args, py::kwargs).
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "bindings/common/convert.hpp"

namespace qm::py_arguments {

namespace py = pybind11;

struct Parameter {
    const char* name;
    py::object fallback = py::object();  // none of its own: the argument is required
};

// The arguments of a call to `function` ("tls_wrap", "Lockdown.request"), one per parameter in
// order, a fallback where the argument was left out. TypeError naming the parameters, never a
// value, for a call that does not match: too many positional arguments, an unknown keyword,
// one given twice, a required one missing.
std::vector<py::object> match(const char* function, std::initializer_list<Parameter> parameters, const py::args& args,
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

}  // namespace qm::py_arguments
