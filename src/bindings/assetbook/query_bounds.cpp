#include "bindings/assetbook/query_bounds.hpp"

#include <algorithm>
#include <string>

#include "core/photos_db/photos_db.hpp"

namespace qm::py_assetbook {

namespace pdb = photos_db;
namespace sb = sqlite_bounds;

QueryBounds::QueryBounds(py::handle con, std::uint64_t database_bytes)
    : con_(py::reinterpret_borrow<py::object>(con)),
      category_(py::module_::import("sqlite3").attr("SQLITE_LIMIT_LENGTH")),
      caller_limit_(con_.attr("getlimit")(category_)),
      reading_(std::make_shared<Reading>(database_bytes)) {
    const long long longest = std::min(caller_limit_.cast<long long>(), static_cast<long long>(sb::kLongestValue));
    con_.attr("setlimit")(category_, longest);
    // The handler may outlive this object, should its removal fail: it holds what it uses.
    auto report = [reading = reading_]() -> int { return reading->meter.report() ? 1 : 0; };
    try {
        con_.attr("set_progress_handler")(py::cpp_function(report), sb::kProgressStep);
    } catch (py::error_already_set&) {
        restore();
        throw;
    }
}

void QueryBounds::explain_abandoned(py::error_already_set& e) const {
    reading_->signals.rethrow_caught();
    if (!reading_->meter.out_of_work()) return;
    const std::string text = pdb::not_a_library("reading its assets takes far more work than its size explains");
    py::raise_from(e, PyExc_ValueError, text.c_str());
    throw py::error_already_set();
}

void QueryBounds::restore() noexcept {
    try {
        con_.attr("set_progress_handler")(py::none(), 0);
    } catch (py::error_already_set&) {
    }
    try {
        con_.attr("setlimit")(category_, caller_limit_);
    } catch (py::error_already_set&) {
    }
}

}  // namespace qm::py_assetbook
