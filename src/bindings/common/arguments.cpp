#include "bindings/common/arguments.hpp"

#include <cstddef>
#include <string>

namespace qm::py_arguments {

std::vector<py::object> match(const char* function, std::initializer_list<Parameter> parameters, const py::args& args,
                              const py::kwargs& kwargs) {
    const std::string fn = std::string(function) + "()";
    const std::size_t given = args.size();
    if (given > parameters.size()) {
        throw py::type_error(fn + " takes at most " + std::to_string(parameters.size()) + " positional arguments but " +
                             std::to_string(given) + " were given");
    }
    for (auto item : kwargs) {
        bool known = false;
        for (const Parameter& p : parameters)
            known = known || PyUnicode_CompareWithASCIIString(item.first.ptr(), p.name) == 0;
        if (known) continue;
        // The keyword's own name, which the caller wrote: a name, not a value.
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", fn.c_str(), item.first.ptr());
        throw py::error_already_set();
    }
    std::vector<py::object> out;
    out.reserve(parameters.size());
    std::size_t i = 0;
    for (const Parameter& p : parameters) {
        PyObject* keyword = PyDict_GetItemString(kwargs.ptr(), p.name);  // borrowed; sets no error
        if (i < given) {
            if (keyword) throw py::type_error(fn + " got multiple values for argument '" + p.name + "'");
            out.push_back(args[i]);
        } else if (keyword) {
            out.push_back(py::reinterpret_borrow<py::object>(keyword));
        } else if (p.fallback) {
            out.push_back(p.fallback);
        } else {
            throw py::type_error(fn + " missing required argument '" + p.name + "'");
        }
        ++i;
    }
    return out;
}

}  // namespace qm::py_arguments
