// BackupPhone: the phone's file calls answered from an opened backup, each file's content
// streamed from its stored file and, in an encrypted backup, decrypted on the way.
#include <pybind11/pybind11.h>
#include <pybind11/stl/filesystem.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "bindings/backup/pieces.hpp"
#include "bindings/backup/register.hpp"
#include "bindings/common/arguments.hpp"
#include "bindings/common/buffer.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/objects.hpp"
#include "bindings/common/threads.hpp"
#include "core/backup/folders.hpp"
#include "core/backup/stored_files.hpp"
#include "core/common/files.hpp"

namespace qm::py_backup {

namespace {

namespace fs = std::filesystem;
namespace bk = qm::backup;
using py_objects::steal;

constexpr const char* kNeverChanged = "A backup is never changed.";

struct BackupPhone {
    py::object backup, udid;
};

// The key under which the backup lists a phone path. A text that does not encode (a lone
// surrogate) is the caller's error, as it would be for the live phone.
py::object key_of(py::handle path) {
    if (!PyUnicode_Check(path.ptr())) py_convert::raise_wrong_type(path, "a phone path", "str");
    const std::string_view whole = py_convert::utf8(path);
    const std::string_view key = bk::normalised(whole);
    if (key.size() == whole.size()) return py::reinterpret_borrow<py::object>(path);
    return py::str(key.data(), key.size());
}

// Looks `path` up in one of the backup's dictionaries; none when it is not there.
py::object lookup(py::handle self, const char* field, py::handle path) {
    const py::object key = key_of(path);
    const py::dict table = self.attr("backup").attr(field).cast<py::dict>();
    PyObject* found = PyDict_GetItemWithError(table.ptr(), key.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return found ? py::reinterpret_borrow<py::object>(found) : py::none();
}

py::object file_entry(py::object self, py::object path) {
    py::object entry = lookup(self, "entries", path);
    if (entry.is_none()) return entry;
    const int regular = PyObject_RichCompareBool(entry.attr("flags").ptr(), this_module.global("FILE").ptr(), Py_EQ);
    if (regular < 0) throw py::error_already_set();
    return regular ? entry : py::none();
}

fs::path backup_folder(py::handle self) { return py_convert::path_arg(self.attr("backup").attr("info").attr("path")); }

py::object stored(py::object self, py::object entry) {
    const py::object file_id = entry.attr("file_id");
    if (!PyUnicode_Check(file_id.ptr())) return py::none();
    const std::optional<std::string_view> id = py_convert::encodable_utf8(file_id);
    if (!id) return py::none();
    const std::optional<fs::path> place = bk::stored_path(backup_folder(self), *id);
    return place ? py::cast(*place) : py::none();
}

// Where the stored file of `entry` is, when the backup has it there as a stored file.
std::optional<fs::path> present_stored(py::handle self, py::handle entry) {
    const py::object place = self.attr("_stored")(entry);
    if (place.is_none()) return std::nullopt;
    fs::path where = py_convert::path_arg(place);
    py::gil_scoped_release unlocked;
    if (!bk::is_stored_file(where)) return std::nullopt;
    return where;
}

// The regular file at `path` when its stored file is there; none otherwise.
py::object present_file(py::handle self, py::handle path) {
    py::object entry = self.attr("_file")(path);
    if (entry.is_none()) return entry;
    return present_stored(self, entry) ? entry : py::none();
}

[[noreturn]] void raise_missing_stored(py::handle entry) {
    py_errors::raise_instance(py_errors::os_error(ENOENT, std::strerror(ENOENT), entry.attr("file_id")));
}

// A recorded size that is an integer of 0 or more; more than 64 bits hold is no limit at all.
std::optional<std::uint64_t> budget_of(py::handle size) {
    if (!PyLong_Check(size.ptr()) || PyBool_Check(size.ptr())) return std::nullopt;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(size.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return UINT64_MAX;
    if (overflow < 0 || value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

// The content of one entry as a lazy sequence of pieces: nothing is opened until the first
// piece is asked for, and each failure surfaces at the piece where it happens. The stored
// file is closed once the sequence has ended, failed or been dropped.
class ContentStream {
public:
    ContentStream(py::object phone, py::object entry) : phone_(std::move(phone)), entry_(std::move(entry)) {}

    py::object next() {
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
        // Reads let go of the interpreter's lock, so another thread could come in meanwhile.
        const py_threads::Running running(running_, "this content stream is already being read");
        try {
            if (state_ == State::Fresh) start();
            switch (state_) {
                case State::Plain: return plain_piece();
                case State::Encrypted: return encrypted_piece();
                default: throw py::stop_iteration();
            }
        } catch (...) {
            end();
            throw;
        }
    }

private:
    enum class State { Fresh, Plain, Encrypted, Done };

    void start() {
        state_ = State::Done;
        chunk_ = this_module.global("CHUNK").cast<std::size_t>();
        const py::object keybag = phone_.attr("backup").attr("keybag");
        if (keybag.is_none()) {
            plain_.emplace(stored_place(), files::RegularFile::Links::Refuse);
            state_ = State::Plain;
            return;
        }
        const py::object record = entry_.attr("record");
        if (record.is_none() || !py_convert::truthy(record)) return;
        const py::tuple facts = steal(PySequence_Tuple(this_module.global("_file_record")(record).ptr()));
        if (facts[1].is_none()) return;  // a file that carries no key has no content to read
        const py::object key = keybag.attr("unwrap")(facts[0], facts[1]);
        decryptor_.emplace(this_module.global("_decryptor")(key), chunk_);
        bk::DecryptedStream::Settings settings;
        settings.unpad = true;
        settings.size = budget_of(facts[2]);
        const fs::path place = stored_place();
        py_threads::without_lock(
            [&] { decrypted_.emplace(place, files::RegularFile::Links::Refuse, chunk_, settings); });
        state_ = State::Encrypted;
    }

    // Where the stored file is, or FileNotFoundError. It is opened as itself (Links::Refuse),
    // never through a link, so that a link swapped in after the check is refused too.
    fs::path stored_place() const {
        std::optional<fs::path> place = present_stored(phone_, entry_);
        if (!place) raise_missing_stored(entry_);
        return std::move(*place);
    }

    py::object plain_piece() {
        py::object piece = plain_->read(chunk_);
        const Py_ssize_t n = PyBytes_Size(piece.ptr());
        if (n < 0) throw py::error_already_set();
        if (n == 0) {
            end();
            throw py::stop_iteration();
        }
        return piece;
    }

    py::object encrypted_piece() {
        std::optional<py::object> piece = decryptor_->next(*decrypted_);
        if (!piece) {
            end();
            throw py::stop_iteration();
        }
        return std::move(*piece);
    }

    void end() {
        state_ = State::Done;
        plain_.reset();
        decrypted_.reset();
        decryptor_.reset();
    }

    py::object phone_, entry_;
    State state_ = State::Fresh;
    bool running_ = false;
    std::size_t chunk_ = 0;
    std::optional<PieceFile> plain_;
    std::optional<PyDecryptor> decryptor_;
    std::optional<bk::DecryptedStream> decrypted_;
};

py::bytes read(py::object self, py::object path) {
    const py::object entry = present_file(self, path);
    if (entry.is_none()) py_errors::raise_instance(py::handle(PyExc_FileNotFoundError)(path));
    return py::bytes("").attr("join")(self.attr("_chunks")(entry));
}

bool save(py::object self, py::object path, py::object dest_arg) {
    const fs::path dest = py_convert::path_arg(dest_arg);
    const py::object entry = present_file(self, path);
    if (entry.is_none()) return false;
    const fs::path folder = backup_folder(self);
    bool inside = false;
    {
        py::gil_scoped_release unlocked;
        inside = bk::lies_within(dest, folder);
    }
    if (inside) py_errors::raise_text(this_module.global("BackupError"), kNeverChanged);
    std::optional<files::PartFile> part;
    {
        // This may wait for another save to the same destination to end, which needs the
        // interpreter's lock to get there.
        py::gil_scoped_release unlocked;
        if (dest.has_parent_path()) fs::create_directories(dest.parent_path());
        part.emplace(dest);
    }
    try {
        const py::object pieces = steal(PyObject_GetIter(self.attr("_chunks")(entry).ptr()));
        while (PyObject* next = PyIter_Next(pieces.ptr())) {
            const py::object piece = steal(next);
            const py_buffer::HeldBuffer bytes(piece);
            py::gil_scoped_release unlocked;
            part->write(bytes.view());
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        py::gil_scoped_release unlocked;
        part->commit(false);  // the backup keeps the original
    } catch (...) {
        part->discard();
        throw;
    }
    return true;
}

}  // namespace

void register_phone(py::module_ m) {
    py::class_<ContentStream>(m, "_ContentStream")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &ContentStream::next);

    py::class_<BackupPhone> phone(m, "BackupPhone");
    phone
        // The calls that take a Backup or an Entry match their own arguments: pybind11's answer to
        // a call it cannot match would show them, every file's wrapped key with them.
        .def(py::init(
            py_arguments::function("BackupPhone", {"backup"},
                                   [](py::handle backup) {
                                       py::object udid = backup.attr("udid");
                                       return BackupPhone{py::reinterpret_borrow<py::object>(backup), std::move(udid)};
                                   })))
        .def_readonly("backup", &BackupPhone::backup)
        .def_readonly("udid", &BackupPhone::udid)
        .def("_file", &file_entry, py::arg("path"))
        .def("_stored", py_arguments::method("BackupPhone._stored", {"entry"},
                                             [](py::handle self, py::handle entry) {
                                                 return stored(py::reinterpret_borrow<py::object>(self),
                                                               py::reinterpret_borrow<py::object>(entry));
                                             }))
        .def("_chunks", py_arguments::method("BackupPhone._chunks", {"entry"},
                                             [](py::handle self, py::handle entry) {
                                                 return std::make_unique<ContentStream>(
                                                     py::reinterpret_borrow<py::object>(self),
                                                     py::reinterpret_borrow<py::object>(entry));
                                             }))
        .def("read", &read, py::arg("path"))
        .def(
            "exists", [](py::object self, py::object path) { return !present_file(self, path).is_none(); },
            py::arg("path"))
        .def(
            "listdir",
            [](py::object self, py::object path) {
                const py::object names = lookup(self, "children", path);
                py::object sorted = names.is_none() ? py::list() : steal(PySequence_List(names.ptr()));
                if (PyList_Sort(sorted.ptr()) < 0) throw py::error_already_set();
                return sorted;
            },
            py::arg("path"))
        .def("save", &save, py::arg("path"), py::arg("dest"))
        .def(
            "remove_tree",
            [](py::object, py::object) { py_errors::raise_text(this_module.global("BackupError"), kNeverChanged); },
            py::arg("path"))
        .def(
            "added", [](py::object, py::object) {}, py::arg("path"))
        .def("close", [](py::object) {})
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](py::object, py::args) {});
    // The class's own entry, which binds to each object as listdir does.
    phone.attr("listdir_strict") = phone.attr("__dict__")["listdir"];
}

}  // namespace qm::py_backup
