// The library's dates as the interpreter's datetime objects, and back for the core. The only
// file here that uses the datetime C API: each translation unit holds its own pointer to it.
#include <pybind11/pybind11.h>

#include <datetime.h>

#include <optional>

#include "bindings/assetbook/register.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/objects.hpp"

namespace qm::py_assetbook {

using py_objects::steal;

py::object datetime_of(const pdb::DateTime& d) {
    return steal(PyDateTime_FromDateAndTime(d.year, d.month, d.day, d.hour, d.minute, d.second, d.microsecond));
}

py::object date_of(PyObject* value) {
    if (value == Py_None) return py::none();
    double seconds = 0;
    if (PyFloat_CheckExact(value)) {
        seconds = PyFloat_AS_DOUBLE(value);
    } else {
        PyObject* number = PyNumber_Float(value);  // int, float, and text or bytes spelling one
        if (!number) {
            if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_OverflowError)) {
                PyErr_Clear();
                return py::none();
            }
            throw py::error_already_set();
        }
        seconds = PyFloat_AS_DOUBLE(number);
        Py_DECREF(number);
    }
    const auto d = pdb::apple_date(seconds);
    return d ? datetime_of(*d) : py::none();
}

std::optional<pdb::DateTime> taken_date(py::handle created) {
    if (created.is_none()) return std::nullopt;
    PyObject* c = created.ptr();
    if (!PyDateTime_Check(c))
        throw py::type_error("Asset.created is " + py_convert::type_name(created) + ", not a datetime");
    return pdb::DateTime{PyDateTime_GET_YEAR(c),
                         PyDateTime_GET_MONTH(c),
                         PyDateTime_GET_DAY(c),
                         PyDateTime_DATE_GET_HOUR(c),
                         PyDateTime_DATE_GET_MINUTE(c),
                         PyDateTime_DATE_GET_SECOND(c),
                         PyDateTime_DATE_GET_MICROSECOND(c)};
}

void register_dates(py::module_ m) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    m.def(
        "_date", [](py::handle value) { return date_of(value.ptr()); }, py::arg("value"));
}

}  // namespace qm::py_assetbook
