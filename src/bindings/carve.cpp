// quillmarsh.carve: JPEG and PNG pictures carved out of raw bytes.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>

#include "bindings/common/buffer.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/module.hpp"
#include "bindings/common/records.hpp"
#include "bindings/common/threads.hpp"
#include "core/carve/decode.hpp"
#include "core/carve/scan.hpp"
#include "core/carve/walkers.hpp"

namespace py = pybind11;
using qm::carve::Budget;
using qm::carve::Bytes;
using qm::carve::Dims;
using qm::carve::Kind;

namespace {

constexpr qm::py_module::ThisModule this_module{"quillmarsh.carve"};

using qm::py_buffer::buffer_arg;
using qm::py_buffer::HeldBuffer;
using qm::py_convert::typed_arg;

constexpr const char* kInt64 = "an integer of at most 64 bits";

// Borrows the memory without copying it, so the result is valid only as long as `held` lives.
Bytes bytes_of(const HeldBuffer& held) { return {held.data(), held.size()}; }

py::str kind_text(Kind kind) { return py::str(kind == Kind::Jpeg ? "jpg" : "png"); }

// The core reports "no end found" as the sentinel kNone, which Python callers see as None; other
// values become an int.
py::object offset_or_none(std::size_t end) {
    return end == qm::carve::kNone ? py::object(py::none()) : py::object(py::int_(end));
}

template <std::size_t (*Walk)(Bytes, std::size_t, std::size_t, Budget&)>
py::object walk(py::handle buf, py::handle start_arg, py::handle limit_arg, py::handle budget_arg) {
    HeldBuffer held = buffer_arg(buf, "buf");
    const Bytes bytes = bytes_of(held);
    const auto start = typed_arg<py::ssize_t>(start_arg, "start", kInt64);
    const auto limit = typed_arg<py::ssize_t>(limit_arg, "limit", kInt64);
    if (!py::isinstance<Budget>(budget_arg)) qm::py_convert::raise_wrong_type(budget_arg, "budget", "a _Budget");
    Budget& budget = budget_arg.cast<Budget&>();
    if (start < 0 || limit < 0) throw py::value_error("start and limit must not be negative");
    if (static_cast<std::size_t>(limit) > bytes.size) throw py::value_error("limit lies beyond the end of the buffer");
    // The walk spends from a copy, so that no other thread sees the budget change unlocked.
    Budget local = budget;
    std::size_t end;
    {
        py::gil_scoped_release unlocked;
        end = Walk(bytes, static_cast<std::size_t>(start), static_cast<std::size_t>(limit), local);
    }
    budget = local;
    return offset_or_none(end);
}

// The lazy candidate sequence. The buffer is held only during each search.
class HitIterator {
public:
    explicit HitIterator(py::object buf) : buf_(std::move(buf)) {
        if (!PyObject_CheckBuffer(buf_.ptr())) qm::py_convert::raise_wrong_type(buf_, "buf", "a bytes-like object");
    }

    py::tuple next() {
        qm::carve::Candidate c{};
        bool more;
        {
            const qm::py_threads::Running running(busy_, "_hits already executing");
            HeldBuffer held(buf_);
            more = qm::py_threads::without_lock([&] { return hits_.next(bytes_of(held), c); });
        }
        if (!more) throw py::stop_iteration();
        return py::make_tuple(c.offset, kind_text(c.kind));
    }

private:
    py::object buf_;
    qm::carve::Hits hits_;
    bool busy_ = false;
};

py::object decodes(py::handle data, py::handle min_side_arg) {
    HeldBuffer held = buffer_arg(data, "data");
    const auto min_side = typed_arg<std::int64_t>(min_side_arg, "min_side", kInt64);
    const Bytes bytes = bytes_of(held);
    std::optional<Dims> dims;
    {
        py::gil_scoped_release unlocked;
        dims = qm::carve::decodes(bytes.data, bytes.size, min_side, qm::carve::kMaxPixels);
    }
    if (!dims) return py::none();
    return py::make_tuple(dims->width, dims->height);
}

// Runs on the scan's thread with the lock released; takes it back for the caller's callback
// and for each record.
class RecordSink final : public qm::carve::ScanSink {
public:
    RecordSink(Bytes buf, py::handle check, py::handle record_type, py::list& found)
        : buf_(buf), check_(check), record_type_(record_type), found_(found) {}

    // If the callback raises, the Python error leaves here as a C++ exception into the scan, and
    // the lock is let go on the way out.
    void check() override {
        py::gil_scoped_acquire locked;
        check_();
    }

    // `end` is exclusive: offset 100 and end 350 give 250 bytes. They are copied, so a record does
    // not depend on the scanned buffer afterwards.
    void keep(std::size_t offset, std::size_t end, Kind kind, Dims dims) override {
        py::gil_scoped_acquire locked;
        py::bytes data(reinterpret_cast<const char*>(buf_.data + offset), end - offset);
        found_.append(record_type_(offset, data, kind_text(kind), dims.width, dims.height));
    }

private:
    Bytes buf_;
    // The handles own no reference and found_ is a C++ reference, so find_images must keep all
    // three objects alive until the scan returns.
    py::handle check_;
    py::handle record_type_;
    py::list& found_;
};

py::list find_images(py::handle buf, py::handle min_side_arg, py::handle check, py::handle max_steps_arg) {
    py::object record_type = this_module.global("CarvedImage");
    HeldBuffer held = buffer_arg(buf, "buf");
    const auto min_side = typed_arg<std::int64_t>(min_side_arg, "min_side", kInt64);
    const auto max_steps = typed_arg<std::int64_t>(max_steps_arg, "max_steps", kInt64);
    py::list found;
    RecordSink sink(bytes_of(held), check, record_type, found);
    {
        py::gil_scoped_release unlocked;
        qm::carve::scan(bytes_of(held), min_side, max_steps, sink);
    }
    return found;
}

py::bytes as_bytes(const std::uint8_t* p, std::size_t n) { return py::bytes(reinterpret_cast<const char*>(p), n); }

// The order of the fields matters: RecordSink::keep passes offset, data, kind, width and height by
// position.
void register_records(py::module_ m) {
    auto builtins = py::module_::import("builtins");
    qm::py_records::make_record(m, "CarvedImage",
                                {{"offset", builtins.attr("int"), std::nullopt},
                                 {"data", builtins.attr("bytes"), std::nullopt},
                                 {"kind", builtins.attr("str"), std::nullopt},
                                 {"width", builtins.attr("int"), std::nullopt},
                                 {"height", builtins.attr("int"), std::nullopt}});
}

}  // namespace

PYBIND11_MODULE(carve, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Byte-level carving: find JPEG and PNG images embedded anywhere inside a file.";
    qm::py_errors::register_core_translators();

    m.attr("PNG_SIGNATURE") = as_bytes(qm::carve::kPngSignature, sizeof qm::carve::kPngSignature);
    m.attr("JPEG_SIGNATURE") = as_bytes(qm::carve::kJpegSignature, sizeof qm::carve::kJpegSignature);
    m.attr("MAX_IMAGE_BYTES") = qm::carve::kMaxImageBytes;
    m.attr("MAX_STEPS") = qm::carve::kMaxSteps;
    m.attr("CHECK_EVERY") = qm::carve::kCheckEvery;
    m.attr("MAX_PIXELS") = qm::carve::kMaxPixels;
    m.attr("FORMATS") = py::make_tuple("JPEG", "PNG");
    register_records(m);

    py::class_<Budget>(m, "_Budget")
        .def(py::init([](py::handle steps) { return Budget{typed_arg<std::int64_t>(steps, "steps", kInt64)}; }),
             py::arg("steps"))
        .def_readwrite("left", &Budget::left)
        .def("spend", &Budget::spend);

    m.def("_jpeg_end", &walk<qm::carve::jpeg_end>, py::arg("buf"), py::arg("start"), py::arg("limit"),
          py::arg("budget"));
    m.def("_png_end", &walk<qm::carve::png_end>, py::arg("buf"), py::arg("start"), py::arg("limit"), py::arg("budget"));

    py::class_<HitIterator>(m, "_hits",
                            "Signature positions in file order, found as we go rather than all collected up front.")
        .def(py::init<py::object>(), py::arg("buf"))
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &HitIterator::next);

    m.def("_decodes", &decodes, py::arg("data"), py::arg("min_side"));
    m.def("find_images", &find_images, py::arg("buf"), py::arg("min_side") = py::int_(48),
          py::arg("check") = py::cpp_function([] {}), py::arg("max_steps") = py::int_(qm::carve::kMaxSteps),
          "Return every decodable image inside `buf` (bytes or mmap), outermost first.");
}
