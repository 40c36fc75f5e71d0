// The pairing record store: one protected file per phone in the app's data folder, named from
// a digest of its UDID (_store, _file, load, save, forget).
#include "core/pairing/store.hpp"

#include <filesystem>
#include <string>

#include "bindings/common/arguments.hpp"
#include "bindings/common/buffer.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/plist_py.hpp"
#include "bindings/pairing/register.hpp"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace qm::py_pairing {

namespace {

py::object join(const py::object& folder, const std::string& name) {
    return py::module_::import("os").attr("path").attr("join")(folder, name);
}

py::object store_folder() { return join(global("paths").attr("app_dir")(), pairing::kStoreFolder); }

py::object record_file(const py::object& udid) {
    return join(global("_store")(), pairing::record_file_name(py_convert::text_arg(udid, "udid")));
}

fs::path record_path(const py::object& udid) { return py_convert::path_arg(global("_file")(udid)); }

// Bound on every call, so that a host may set up its protection after importing this module.
py::module_ data_protection() { return py::module_::import("quillmarsh.host.dataprotect"); }

py::object load(const py::object& udid) {
    py_convert::text_arg(udid, "udid");
    py::module_ protection = data_protection();
    py::object value;
    try {
        const fs::path file = record_path(udid);
        std::string sealed;
        {
            py::gil_scoped_release unlocked;
            sealed = pairing::read_record(file);
        }
        value = py_plist::loads(protection.attr("unprotect")(py::bytes(sealed)));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // KeyboardInterrupt, SystemExit
        return py::none();
    } catch (const std::exception&) {
        return py::none();  // unreadable file or bytes that do not parse
    }
    if (!py::isinstance<py::dict>(value)) return py::none();
    py::object key = value.attr("get")("HostPrivateKey");
    return py_convert::truthy(key) ? value : py::none();
}

void save(const py::object& udid, const py::object& record) {
    py_convert::text_arg(udid, "udid");
    if (!PyDict_Check(record.ptr())) py_convert::raise_wrong_type(record, "record", "dict");
    py::module_ protection = data_protection();
    const fs::path file = record_path(udid);
    {
        py::gil_scoped_release unlocked;
        pairing::make_folder_of(file);
    }
    py::object sealed = protection.attr("protect")(py_plist::dumps(record));
    const py_buffer::HeldBuffer bytes(sealed);
    py::gil_scoped_release unlocked;
    pairing::write_record(file, bytes.view());
}

void forget(const py::object& udid) {
    py_convert::text_arg(udid, "udid");
    const fs::path file = record_path(udid);
    pairing::forget_record(file);
}

}  // namespace

void register_store(py::module_ m) {
    py_arguments::def(
        m, "_store", &store_folder,
        "_store()\n\nThe folder of the pairing records: \"pairing\" in the app's data folder (not created).");
    py_arguments::def(m, "_file", {"udid"}, &record_file, "_file(udid)\n\nThe path of the phone's record file.");
    py_arguments::def(m, "load", {"udid"}, &load,
                      "load(udid)\n"
                      "\n"
                      "The phone's stored pairing record, read afresh, or None when there is none that is whole,\n"
                      "unprotects and holds a HostPrivateKey.");
    py_arguments::def(m, "save", {"udid", "record"}, &save,
                      "save(udid, record)\n"
                      "\n"
                      "Store the record (a dict) for the phone, protected for the user and readable by the owner\n"
                      "alone, replacing an earlier one in one step.");
    py_arguments::def(m, "forget", {"udid"}, &forget, "forget(udid)\n\nDelete the phone's record; none is no error.");
}

}  // namespace qm::py_pairing
