// The slots of quillmarsh.slotreel's tables: the walk over a table's used slots, the decoding
// of their previews, and the ranking of tables.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/common/buffer.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/records.hpp"
#include "bindings/common/threads.hpp"
#include "bindings/slotreel/register.hpp"
#include "core/thumbs/astc.hpp"
#include "core/thumbs/layout.hpp"

namespace th = qm::thumbs;
using qm::py_buffer::HeldBuffer;
using qm::py_errors::raise_text;

namespace qm::py_slotreel {

namespace {

// The record class, made at import and kept for the interpreter's life.
py::handle slot_class;

// The walk of iter_slots. Like a generator, it does nothing until the first record is asked
// for, and once it has ended or failed it stays ended.
class SlotIterator {
public:
    // Only stores the arguments. A bad table or layout is therefore reported by the first next(),
    // not by iter_slots.
    SlotIterator(py::object data, py::object layout) : data_(std::move(data)), layout_(std::move(layout)) {}

    py::object next() {
        // The interpreter's lock is released further down, so another thread could enter next() on
        // this same object while the walker is moving; busy_ marks that span.
        const py_threads::Running running(busy_, "this walk of iter_slots is already running");
        if (done_) throw py::stop_iteration();
        std::optional<th::SlotRef> slot;
        try {
            // Inside the try, so that a failure to convert the arguments ends the walk just as a
            // failure of the walker does.
            if (!walker_) start();
            // Ends with the try block, on an exception too, so the lock is held again before
            // finish() or the record below touches Python objects.
            py::gil_scoped_release unlocked;
            slot = walker_->next();
        } catch (...) {
            finish();
            throw;
        }
        if (!slot) {
            finish();
            throw py::stop_iteration();
        }
        // Needs the walker and its table still in place, so it comes after the check for the end,
        // where finish() drops both. py::bytes then copies the blocks, and the record can outlive
        // the table.
        const auto blocks = walker_->blocks(*slot);
        // The arguments are positional: their order must match the field list given to make_record
        // in register_slots.
        return slot_class(slot->index, th::uuid_text(reinterpret_cast<const unsigned char*>(slot->trailer.data())),
                          slot->sides.width, slot->sides.height, py::bytes(blocks.data(), blocks.size()));
    }

private:
    // The order decides which error is seen: a bad layout first, then a bad table, and a slot
    // count of zero only when both could be read.
    void start() {
        const th::Layout layout = layout_of(layout_);
        table_.emplace(table_of(data_));
        if (layout.slot_count == 0) raise_zero_count();
        // The walker is given a view into table_, so table_ must be set first and outlive it.
        walker_.emplace(table_->view(), layout);
    }

    // Lets go of the table as soon as the walk ends, even if the iterator itself lives on. done_
    // is set before any Python reference is dropped, and the walker goes before the table whose
    // view it was given.
    void finish() {
        done_ = true;
        walker_.reset();
        table_.reset();
        data_ = py::none();
        layout_ = py::none();
    }

    py::object data_, layout_;
    std::optional<HeldBuffer> table_;
    std::optional<th::SlotWalker> walker_;
    bool busy_ = false;
    bool done_ = false;
};

// Takes any object with width, height and blocks, not just a Slot. Both sides must be at least 1.
py::object decode(py::handle slot) {
    const std::uint32_t width = side_of(slot.attr("width"), "slot.width", 1);
    const std::uint32_t height = side_of(slot.attr("height"), "slot.height", 1);
    py::object blocks = slot.attr("blocks");
    const HeldBuffer b = py_buffer::buffer_arg(blocks, "slot.blocks");
    const std::size_t size = th::rgb_size(b.view(), width, height);
    // A null source leaves the new bytes uninitialised; decode_rgb writes the pixels straight into
    // them, which spares a copy.
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (!raw) throw py::error_already_set();
    // Takes ownership before decoding starts, so an exception from decode_rgb still frees the
    // bytes, and does so after the lock has been taken back.
    auto pixels = py::reinterpret_steal<py::bytes>(raw);
    {
        // The new bytes object is seen by nobody else yet, so it is filled without the lock.
        py::gil_scoped_release unlocked;
        th::decode_rgb(b.view(), width, height, reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(raw)));
    }
    return new_picture(width, height, std::move(pixels));
}

py::list order_tables(py::handle tables, py::handle layout) {
    const Tables t = tables_of(tables);
    // Converted before the check for no tables, so an unusable layout is an error even for an
    // empty dict. A slot count of zero, in contrast, gives an empty list there.
    const th::Layout l = layout_of(layout);
    py::list out;
    if (t.views.empty()) return out;
    if (l.slot_count == 0) raise_zero_count();
    std::vector<std::size_t> order;
    {
        py::gil_scoped_release unlocked;
        // The views stay valid without the lock because t holds the contents. The result is
        // positions, not names: for names a, b, c an order of 2, 0, 1 returns c, a, b.
        order = th::order_tables(t.views, l);
    }
    for (auto i : order) out.append(t.names[i]);
    return out;
}

}  // namespace

void register_slots(py::module_ m) {
    auto builtins = py::module_::import("builtins");
    py::object int_type = builtins.attr("int");
    py::dict slot_ns;
    slot_ns["__doc__"] = "One used slot of a thumbnail table: the asset's UUID and its preview as ASTC blocks.";
    // release() gives up ownership, so the class is not dropped by a static destructor after the
    // interpreter has shut down.
    slot_class = py_records::make_record(m, "Slot",
                                         {{"index", int_type, std::nullopt},
                                          {"uuid", builtins.attr("str"), std::nullopt},
                                          {"width", int_type, std::nullopt},
                                          {"height", int_type, std::nullopt},
                                          {"blocks", builtins.attr("bytes"), std::nullopt}},
                                         slot_ns)
                     .release();

    // No constructor is bound, so Python gets one only through iter_slots. __iter__ returns the
    // same object, so a second loop carries on where the first stopped.
    py::class_<SlotIterator>(m, "_SlotIterator", "A walk over the used slots of one table.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &SlotIterator::next);

    m.def(
        "iter_slots",
        [](py::object data, py::object layout) { return SlotIterator(std::move(data), std::move(layout)); },
        py::arg("data"), py::arg("layout"),
        "The used slots of one table (bytes) as Slot records, in slot order, worked out as they are "
        "asked for. layout is a Layout or a slot count.");
    m.def("decode", &decode, py::arg("slot"), "The slot's preview as an RGB Picture of its width and height.");
    m.def("order_tables", &order_tables, py::arg("tables"), py::arg("layout"),
          "The table names, best first: tables whose previews keep each photo's shape, then the largest.");
}

}  // namespace qm::py_slotreel
