// quillmarsh.assetbook: the phone's photo library database read into Asset records.
//
// The connection is the interpreter's own sqlite3 one, which the host closes and may query
// itself; this layer runs the core's query on it and turns each row into a record.
#include <pybind11/pybind11.h>

#include "bindings/assetbook/register.hpp"
#include "bindings/common/errors.hpp"
#include "core/photos_db/photos_db.hpp"

namespace py = pybind11;
namespace pdb = qm::photos_db;

PYBIND11_MODULE(assetbook, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Reading the iPhone's Photos.sqlite: which assets exist, and which are in Recently Deleted.";
    qm::py_assetbook::register_dates(m);
    qm::py_errors::register_core_translators();

    m.attr("APPLE_EPOCH") = qm::py_assetbook::datetime_of(pdb::kAppleEpoch);
    m.attr("DB_FILES") = py::make_tuple(pdb::kDbFiles[0], pdb::kDbFiles[1], pdb::kDbFiles[2]);
    m.attr("DEVICE_DB_DIR") = pdb::kDeviceDbDir;
    m.attr("SLOT_SHIFT_LIMIT") = pdb::kSlotShiftLimit;
    qm::py_assetbook::register_asset(m);
    qm::py_assetbook::register_schema(m);
    qm::py_assetbook::register_loading(m);
}
