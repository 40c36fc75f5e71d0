#include "bindings/common/arguments.hpp"

#include <string>

namespace qm::py_args {

namespace {

[[noreturn]] void refuse(const char* function, const std::string& what) {
    throw py::type_error(std::string(function) + "() " + what);
}

std::string quoted(const char* name) { return "'" + std::string(name) + "'"; }

}  // namespace

std::vector<py::object> bind(const char* function, const std::vector<Param>& params, const py::args& args,
                             const py::kwargs& kwargs) {
    const std::size_t n = params.size();
    if (args.size() > n) {
        if (n == 0) refuse(function, "takes no arguments (" + std::to_string(args.size()) + " given)");
        refuse(function, "takes at most " + std::to_string(n) + (n == 1 ? " argument (" : " arguments (") +
                             std::to_string(args.size()) + " given)");
    }
    std::vector<py::object> bound(n);
    for (std::size_t i = 0; i < args.size(); ++i) bound[i] = args[i];
    for (auto item : kwargs) {
        std::size_t i = 0;
        while (i < n && PyUnicode_CompareWithASCIIString(item.first.ptr(), params[i].name) != 0) ++i;
        // A keyword is the caller's name for a parameter, not a value; its repr escapes what
        // would not print.
        if (i == n) refuse(function, "got an unexpected keyword argument " + py::repr(item.first).cast<std::string>());
        if (bound[i]) refuse(function, "got multiple values for argument " + quoted(params[i].name));
        bound[i] = py::reinterpret_borrow<py::object>(item.second);
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (bound[i]) continue;
        if (!params[i].fallback) refuse(function, "missing required argument " + quoted(params[i].name));
        bound[i] = params[i].fallback;
    }
    return bound;
}

}  // namespace qm::py_args
