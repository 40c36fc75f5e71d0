#include "core/pairing/store.hpp"

#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <string>

#include "bindings/common/buffer.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/plist_py.hpp"
#include "bindings/pairing/register.hpp"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace qm::py_pairing {

namespace {

py::object store_folder() {
    return py::module_::import("os").attr("path").attr("join")(global("paths").attr("app_dir")(),
                                                               pairing::kStoreFolder);
}

py::object record_file(const py::str& udid) {
    const std::string name = pairing::record_file_name(udid.cast<std::string>());
    return py::module_::import("os").attr("path").attr("join")(global("_store")(), name);
}

// Bound on every call, so that a host may set up its protection after importing this module.
py::module_ data_protection() { return py::module_::import("quillmarsh.host.dataprotect"); }

py::object load(const py::str& udid) {
    py::module_ protection = data_protection();
    py::object value;
    try {
        const fs::path file = global("_file")(udid).cast<fs::path>();
        std::string sealed;
        {
            py::gil_scoped_release unlocked;
            sealed = pairing::read_record(file);
        }
        value = py_plist::loads(protection.attr("unprotect")(py::bytes(sealed)));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    } catch (const std::exception&) {
        return py::none();  // unreadable file or bytes that do not parse
    }
    if (!py::isinstance<py::dict>(value)) return py::none();
    py::object key = value.attr("get")("HostPrivateKey");
    return py_convert::truthy(key) ? value : py::none();
}

void save(const py::str& udid, const py::dict& record) {
    py::module_ protection = data_protection();
    const fs::path file = global("_file")(udid).cast<fs::path>();
    py::object sealed = protection.attr("protect")(py_plist::dumps(record));
    const py_buffer::HeldBuffer bytes(sealed);
    py::gil_scoped_release unlocked;
    pairing::write_record(file, bytes.view());
}

void forget(const py::str& udid) {
    const fs::path file = global("_file")(udid).cast<fs::path>();
    pairing::forget_record(file);
}

}  // namespace

void register_store(py::module_ m) {
    m.def("_store", &store_folder,
          "_store()\n\nThe folder of the pairing records: \"pairing\" in the app's data folder (not created).");
    m.def("_file", &record_file, py::arg("udid"), "_file(udid)\n\nThe path of the phone's record file.");
    m.def("load", &load, py::arg("udid"),
          "load(udid)\n"
          "\n"
          "The phone's stored pairing record, read afresh, or None when there is none that is whole,\n"
          "unprotects and holds a HostPrivateKey.");
    m.def("save", &save, py::arg("udid"), py::arg("record"),
          "save(udid, record)\n"
          "\n"
          "Store the record for the phone, protected for the user and readable by the owner alone,\n"
          "replacing an earlier one in one step.");
    m.def("forget", &forget, py::arg("udid"), "forget(udid)\n\nDelete the phone's record; none is no error.");
}

}  // namespace qm::py_pairing
