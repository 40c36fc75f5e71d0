/*
 * Gives each parameter one slot and fills the slots in three passes: positional values, then
 * keywords, then fallbacks. An empty slot is a null py::object, so one test finds a duplicate in
 * the second pass and a gap in the third. Refusals leave as TypeError through refuse().
 */
#include "bindings/common/arguments.hpp"

#include <string>

namespace qm::py_arguments {

namespace {

[[noreturn]] void refuse(const char* function, const std::string& what) {
    throw py::type_error(std::string(function) + "() " + what);
}

std::string quoted(const char* name) { return "'" + std::string(name) + "'"; }

}  // namespace

std::vector<py::object> match(const char* function, const std::vector<Parameter>& parameters, const py::args& args,
                              const py::kwargs& kwargs) {
    const std::size_t n = parameters.size();
    // Comes before the copy below, which would write past the n slots if it ran with more values.
    if (args.size() > n) {
        if (n == 0) refuse(function, "takes no arguments (" + std::to_string(args.size()) + " given)");
        refuse(function, "takes at most " + std::to_string(n) + (n == 1 ? " argument (" : " arguments (") +
                             std::to_string(args.size()) + " given)");
    }
    std::vector<py::object> matched(n);
    for (std::size_t i = 0; i < args.size(); ++i) matched[i] = args[i];
    for (auto item : kwargs) {
        std::size_t i = 0;
        while (i < n && PyUnicode_CompareWithASCIIString(item.first.ptr(), parameters[i].name) != 0) ++i;
        // A keyword is the caller's name for a parameter, not a value; its repr escapes what
        // would not print.
        if (i == n) refuse(function, "got an unexpected keyword argument " + py::repr(item.first).cast<std::string>());
        // For parameters a and b, f(1, a=2) ends here, as slot 0 already holds the 1.
        if (matched[i]) refuse(function, "got multiple values for argument " + quoted(parameters[i].name));
        matched[i] = py::reinterpret_borrow<py::object>(item.second);
    }
    for (std::size_t i = 0; i < n; ++i) {
        // An explicit None is a non-null object, so it counts as given and keeps the fallback out.
        if (matched[i]) continue;
        if (!parameters[i].fallback) refuse(function, "missing required argument " + quoted(parameters[i].name));
        matched[i] = parameters[i].fallback;
    }
    return matched;
}

}  // namespace qm::py_arguments
