#pragma once
// The bounds on the asset query, set on the caller's connection for as long as it runs.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>

#include "bindings/common/signals.hpp"
#include "core/sqlite_bounds/sqlite_bounds.hpp"

namespace qm::py_assetbook {

namespace py = pybind11;

// The caller's connection while it reads the assets: no text or blob longer than kLongestValue,
// and SQLite abandons the statement once it has spent the work a file of `database_bytes`
// explains, or once a signal handler has raised (a Ctrl-C). The caller's length limit is put back
// afterwards; the progress handler is removed, as the interpreter offers no way to read the one
// it replaced.
class QueryBounds {
public:
    QueryBounds(py::handle con, std::uint64_t database_bytes);
    QueryBounds(const QueryBounds&) = delete;
    QueryBounds& operator=(const QueryBounds&) = delete;
    ~QueryBounds() { restore(); }

    sqlite_bounds::QueryMeter& meter() { return reading_->meter; }
    // For a failure `e` of the query: raises what a signal handler raised, as it is, or the
    // ValueError of spent work, when that is why SQLite abandoned the statement; else returns.
    void explain_abandoned(py::error_already_set& e) const;

private:
    struct Reading {
        explicit Reading(std::uint64_t database_bytes) : meter(database_bytes, [this] { return signals(); }) {}
        py_signals::SignalCheck signals;
        sqlite_bounds::QueryMeter meter;
    };

    // Runs while a failure may be on its way: its own errors must not replace that one.
    void restore() noexcept;

    py::object con_, category_, caller_limit_;
    std::shared_ptr<Reading> reading_;
};

}  // namespace qm::py_assetbook
