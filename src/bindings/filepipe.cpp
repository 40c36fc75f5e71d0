// quillmarsh.ios.filepipe: the client of the iPhone's AFC file service, on a stream that
// lockdown already connected (plain or TLS). All I/O goes through the stream object's own
// sendall and recv, so it works the same whatever the stream is.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bindings/common/buffer.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/module.hpp"
#include "bindings/common/stream.hpp"
#include "bindings/common/text.hpp"
#include "bindings/common/threads.hpp"
#include "core/afc/afc.hpp"
#include "core/common/errors.hpp"

namespace py = pybind11;
namespace afc = qm::afc;
using qm::py_buffer::HeldBuffer;

namespace {

constexpr qm::py_module::ThisModule this_module{"quillmarsh.ios.filepipe"};

using qm::py_errors::python_errors;
using qm::py_errors::raise_text;

// A failure raised while `first` was on its way carries it as its context, as the
// interpreter links an exception raised in an except or finally clause.
void chain(py::error_already_set& second, py::error_already_set& first) {
    if (second.value().ptr() != first.value().ptr())
        PyException_SetContext(second.value().ptr(), first.value().inc_ref().ptr());
}

// try/finally: `cleanup` runs whether `body` fails or not; when both fail, the cleanup's
// failure goes on. The core's failures become Python ones where they happen (python_errors),
// so that such a failure in flight is always a Python one.
template <typename Body, typename Cleanup>
void with_cleanup(Body&& body, Cleanup&& cleanup) {
    try {
        body();
    } catch (py::error_already_set& first) {
        try {
            cleanup();
        } catch (py::error_already_set& second) {
            chain(second, first);
            throw;
        }
        throw;
    } catch (...) {
        cleanup();
        throw;
    }
    cleanup();
}

py::bytes recv_exact(py::handle sock, std::uint64_t n) { return qm::py_stream::recv_exact(this_module, sock, n); }

// A caller's phone path: the text that a refusal names, and the bytes that go out (UTF-8 and a
// zero byte). TypeError for anything but a str, the codec's error for a text that does not
// encode, both before anything is sent.
struct PhonePath {
    py::str text;
    std::string wire;

    explicit PhonePath(py::handle path) : wire(qm::py_convert::text_arg(path, "path")) {
        text = py::reinterpret_borrow<py::str>(path);
        wire.push_back('\0');
    }
};

py::bytes encode_path(py::handle path) { return py::bytes(PhonePath(path).wire); }

// read_into's dest, checked before anything is sent: a path (str, bytes or os.PathLike) that
// the file system can name, as os.fspath gives it. A file descriptor, which io.open would also
// take, is no path: the copy would write to, and then close, whatever the number stands for.
py::object local_path(py::handle dest) {
    if (!PyUnicode_Check(dest.ptr()) && !PyBytes_Check(dest.ptr()) && !py::hasattr(py::type::of(dest), "__fspath__"))
        qm::py_convert::raise_wrong_type(dest, "dest", "str, bytes or os.PathLike");
    py::object name = py::module_::import("os").attr("fspath")(dest);
    qm::py_convert::path_arg(name);  // the codec's error for a name the file system cannot hold
    return name;
}

using qm::py_text::decode_replacing;

// A reply's body is taken apart with the interpreter's lock released: a long one keeps no other
// thread waiting.
using qm::py_threads::without_lock;

// How much of a read's answer read_into takes off the stream at a time: what recv_exact asks of
// the stream in one go, so that a slice mostly arrives in one piece and needs no joining.
constexpr std::uint64_t kSlice = 256 * 1024;

struct Reply {
    std::uint64_t op;
    py::bytes body;
};

struct Filepipe {
    py::object sock;
    std::uint64_t packet = 0;

    explicit Filepipe(py::object stream) : sock(std::move(stream)) {}

    void send(std::uint64_t op, std::string_view data) {
        qm::py_stream::send_all(sock, afc::encode_request(op, packet, data));
        ++packet;
    }

    afc::ReplyHeader receive_header() {
        const py::bytes head = recv_exact(sock, afc::kHeaderSize);
        return python_errors([&] { return afc::decode_reply_header(HeldBuffer(head).view()); });
    }

    // A refusal raises FilepipeError for `path`.
    void check(std::uint64_t op, const py::bytes& body, const py::str& path) {
        const auto status = python_errors([&] { return afc::refusal(op, HeldBuffer(body).view()); });
        if (status) qm::py_errors::raise_instance(this_module.global("FilepipeError")(*status, path));
    }

    // The reply to the request last sent.
    Reply receive(const py::str& path) {
        const afc::ReplyHeader header = receive_header();
        Reply reply{header.op, recv_exact(sock, header.body_length())};
        check(reply.op, reply.body, path);
        return reply;
    }

    Reply call(std::uint64_t op, std::string_view data, const py::str& path) {
        send(op, data);
        return receive(path);
    }

    Reply call_with_path(std::uint64_t op, const PhonePath& path) { return call(op, path.wire, path.text); }

    py::tuple py_call(std::uint64_t op, const py::object& data, py::handle path) {
        if (!PyUnicode_Check(path.ptr())) qm::py_convert::raise_wrong_type(path, "path", "str");
        const std::string bytes(HeldBuffer(data).view());
        Reply reply = call(op, bytes, py::reinterpret_borrow<py::str>(path));
        return py::make_tuple(reply.op, std::move(reply.body));
    }

    py::list listdir(py::handle path) {
        const Reply reply = call_with_path(afc::kOpReadDir, PhonePath(path));
        const HeldBuffer body(reply.body);
        const auto found = without_lock([&] { return afc::entry_names(body.view()); });
        py::list names(found.size());
        for (std::size_t i = 0; i < found.size(); ++i)
            PyList_SET_ITEM(names.ptr(), static_cast<Py_ssize_t>(i), decode_replacing(found[i]).release().ptr());
        return names;
    }

    py::dict stat(py::handle path) { return stat_of(PhonePath(path)); }

    py::dict stat_of(const PhonePath& path) {
        const Reply reply = call_with_path(afc::kOpGetFileInfo, path);
        const HeldBuffer body(reply.body);
        py::dict info;
        for (const auto& entry : without_lock([&] { return afc::file_info(body.view()); }))
            info[decode_replacing(entry.key)] = decode_replacing(entry.value);
        return info;
    }

    bool exists(py::handle path_arg) {
        const PhonePath path(path_arg);
        try {
            stat_of(path);
            return true;
        } catch (py::error_already_set& e) {
            if (e.matches(this_module.global("FilepipeError")) && e.value().attr("not_found").cast<bool>())
                return false;
            throw;
        }
    }

    bool is_dir(py::handle path) {
        const py::dict info = stat_of(PhonePath(path));
        const py::str key("st_ifmt");
        return info.contains(key) && py::object(info[key]).equal(py::str("S_IFDIR"));
    }

    // The handle of a freshly opened phone file. A success status in place of the handle is
    // not a handle: taking its status bytes as one would read or close some other file.
    std::uint64_t open_file(const PhonePath& path) {
        const std::string data = afc::open_data(afc::kModeReadOnly, path.wire);
        const Reply reply = call(afc::kOpFileOpen, data, path.text);
        if (reply.op == afc::kOpStatus) raise_text(PyExc_ConnectionError, afc::kUnexpectedReply);
        return python_errors([&] { return afc::leading_u64(HeldBuffer(reply.body).view()); });
    }

    // The piece in a read's reply, or nothing at the end of the file: an empty answer, or a
    // success status, which carries no file bytes and so cannot be part of the copy.
    static std::optional<py::bytes> piece_of(Reply reply) {
        if (reply.op == afc::kOpStatus || PyBytes_GET_SIZE(reply.body.ptr()) == 0) return std::nullopt;
        return std::move(reply.body);
    }

    void close_file(std::uint64_t handle, const py::str& path) {
        call(afc::kOpFileClose, afc::close_data(handle), path);
    }

    py::bytes read(py::handle path_arg) {
        const PhonePath path(path_arg);
        const std::uint64_t handle = open_file(path);
        const std::string ask = afc::read_data(handle, afc::kReadChunk);
        py::list pieces;
        with_cleanup(
            [&] {
                while (auto piece = piece_of(call(afc::kOpFileRead, ask, path.text))) pieces.append(std::move(*piece));
            },
            [&] { close_file(handle, path.text); });
        return py::bytes("").attr("join")(pieces);
    }

    void read_into(py::handle path_arg, py::handle dest_arg) {
        const PhonePath path(path_arg);
        const py::object dest = local_path(dest_arg);
        const std::uint64_t handle = open_file(path);
        with_cleanup(
            [&] {
                py::object file = py::module_::import("io").attr("open")(dest, "wb");
                with_cleanup([&] { copy_pieces(handle, path.text, file.attr("write")); },
                             [&] { file.attr("close")(); });
            },
            [&] { close_file(handle, path.text); });
    }

    // Each answer goes to disk slice by slice as it comes off the stream, rather than being read
    // whole first: the disk then writes while the phone is still sending, no copy is made to
    // put the slices together, and only one slice is held at a time. The next piece is asked
    // for as soon as an answer announces file bytes, so that the phone sends it while this one
    // is still coming in; the requests are the same as when each waits for the answer before.
    void copy_pieces(std::uint64_t handle, const py::str& path, const py::object& write) {
        const std::string ask = afc::read_data(handle, afc::kReadChunk);
        send(afc::kOpFileRead, ask);
        for (;;) {
            const afc::ReplyHeader header = receive_header();
            if (header.op == afc::kOpStatus) {
                check(header.op, recv_exact(sock, header.body_length()), path);
                return;  // a success status where file bytes were due: nothing more to copy
            }
            if (header.body_length() == 0) return;
            send(afc::kOpFileRead, ask);
            for (std::uint64_t left = header.body_length(); left > 0;) {
                const std::uint64_t n = std::min(left, kSlice);
                py::bytes slice = recv_exact(sock, n);
                left -= n;
                try {
                    write(std::move(slice));
                } catch (py::error_already_set& failure) {
                    drain(left, path, failure);
                    throw;
                }
            }
        }
    }

    // After a failed write: the rest of the answer, and the answer to the piece already asked
    // for, are read off the stream and dropped, so that the close finds the stream in step. A
    // refusal of that piece changes nothing; a failure of the stream goes on in place of the
    // write's, which it carries as its context.
    void drain(std::uint64_t left, const py::str& path, py::error_already_set& failure) {
        try {
            for (; left > 0; left -= std::min(left, kSlice)) recv_exact(sock, std::min(left, kSlice));
            receive(path);
        } catch (py::error_already_set& second) {
            if (second.matches(this_module.global("FilepipeError"))) return;
            chain(second, failure);
            throw;
        }
    }

    void remove_tree(py::handle path) { call_with_path(afc::kOpRemovePathAndContents, PhonePath(path)); }

    void close() { sock.attr("close")(); }
};

void register_constants(py::module_ m) {
    m.attr("MAGIC") = py::bytes(afc::kMagic.data(), afc::kMagic.size());
    m.attr("HEADER") = py::module_::import("struct").attr("Struct")("<8sQQQQ");
    m.attr("OP_STATUS") = afc::kOpStatus;
    m.attr("OP_DATA") = afc::kOpData;
    m.attr("OP_READ_DIR") = afc::kOpReadDir;
    m.attr("OP_GET_FILE_INFO") = afc::kOpGetFileInfo;
    m.attr("OP_FILE_OPEN") = afc::kOpFileOpen;
    m.attr("OP_FILE_OPEN_RESULT") = afc::kOpFileOpenResult;
    m.attr("OP_FILE_READ") = afc::kOpFileRead;
    m.attr("OP_FILE_CLOSE") = afc::kOpFileClose;
    m.attr("OP_REMOVE_PATH_AND_CONTENTS") = afc::kOpRemovePathAndContents;
    m.attr("MODE_READ_ONLY") = afc::kModeReadOnly;
    m.attr("STATUS_NOT_FOUND") = afc::kStatusNotFound;
    m.attr("READ_CHUNK") = afc::kReadChunk;
}

void register_error(py::module_ m) {
    py::dict ns;
    ns["__init__"] = qm::py_errors::method(py::cpp_function(
        [](py::object self, py::object status, py::object path) {
            const py::str shown = py::bool_(path) ? py::str(path) : py::str("request");
            const py::str message = py::str("AFC status {} for {}").format(status, shown);
            py::handle(PyExc_Exception).attr("__init__")(self, message);
            self.attr("status") = status;
            self.attr("path") = path;
        },
        py::arg("self"), py::arg("status"), py::arg("path") = py::str("")));
    ns["not_found"] = py::module_::import("builtins").attr("property")(py::cpp_function([](py::object self) -> bool {
        return py::object(self.attr("status")).equal(py::int_(afc::kStatusNotFound));
    }));
    qm::py_errors::make_exception(m, "FilepipeError", PyExc_Exception,
                                  "The phone answered, but refused the request (for example: file not found).", ns);
}

void register_filepipe(py::module_ m) {
    py::class_<Filepipe>(m, "Filepipe")
        .def(py::init<py::object>(), py::arg("sock"))
        .def_readwrite("sock", &Filepipe::sock)
        .def_readwrite("packet", &Filepipe::packet)
        .def("_call", &Filepipe::py_call, py::arg("op"), py::arg("data") = py::bytes(""), py::arg("path") = py::str(""))
        .def_static("_path", &encode_path, py::arg("path"))
        .def("listdir", &Filepipe::listdir, py::arg("path"))
        .def("stat", &Filepipe::stat, py::arg("path"))
        .def("exists", &Filepipe::exists, py::arg("path"))
        .def("is_dir", &Filepipe::is_dir, py::arg("path"))
        .def("read", &Filepipe::read, py::arg("path"))
        .def("read_into", &Filepipe::read_into, py::arg("path"), py::arg("dest"),
             "Copy a file to dest (a local path) chunk by chunk, so a video of several GB never sits in memory.\n"
             "\n"
             "dest is opened afresh, so a retry after a dropped link starts the copy over.")
        .def("remove_tree", &Filepipe::remove_tree, py::arg("path"), "Delete a file or a folder and everything in it.")
        .def("close", &Filepipe::close);
}

}  // namespace

PYBIND11_MODULE(filepipe, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() =
        "Reading files off the iPhone through its AFC file service, plus removing a folder for the\n"
        "leftover clean-up.\n";
    qm::py_errors::register_core_translators();

    qm::py_stream::bind_recv_exact(m);
    register_constants(m);
    register_error(m);
    register_filepipe(m);
}
