#pragma once
// Record types made with the standard library's dataclasses, so that they construct by
// position or keyword, compare field by field and print readably, as the host expects.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

namespace qm::py_records {

namespace py = pybind11;

struct Field {
    std::string name;
    py::object type;                                   // the annotation
    std::optional<py::object> fallback;                // the default, when there is one
    std::optional<py::object> factory = std::nullopt;  // or what makes a new default for each record
};

// Makes the class, sets it as `m.name` and returns it. `ns` holds further attributes
// (read-only properties, documentation); `frozen` makes it immutable and hashable.
py::object make_record(py::module_ m, const char* name, const std::vector<Field>& fields, py::dict ns = py::dict(),
                       bool frozen = false);

}  // namespace qm::py_records
