/*
 * Builds a dataclass by translating the field descriptions into the tuples make_dataclass expects,
 * then publishes the class on the module.
 */
#include "bindings/common/records.hpp"

namespace qm::py_records {

py::object make_record(py::module_ m, const char* name, const std::vector<Field>& fields, py::dict ns, bool frozen) {
    auto dataclasses = py::module_::import("dataclasses");
    py::list specs;
    // Order matters: it sets the positional arguments, and a field without a default after one
    // that has a default makes make_dataclass raise TypeError. When both are given, fallback wins
    // over factory.
    for (const auto& f : fields) {
        if (f.fallback)
            specs.append(py::make_tuple(f.name, f.type, dataclasses.attr("field")(py::arg("default") = *f.fallback)));
        else if (f.factory)
            specs.append(
                py::make_tuple(f.name, f.type, dataclasses.attr("field")(py::arg("default_factory") = *f.factory)));
        else specs.append(py::make_tuple(f.name, f.type));
    }
    py::object cls =
        dataclasses.attr("make_dataclass")(name, specs, py::arg("namespace") = ns, py::arg("frozen") = frozen);
    // make_dataclass learns the module name only from 3.12 on.
    cls.attr("__module__") = m.attr("__name__");
    m.attr(name) = cls;
    return cls;
}

}  // namespace qm::py_records
