// Entry and Backup: a backup opened from its record, an encrypted one unlocked, and its list of
// the photo library's files read from Manifest.db.
#include <pybind11/pybind11.h>
#include <pybind11/stl/filesystem.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "bindings/backup/pieces.hpp"
#include "bindings/backup/register.hpp"
#include "bindings/common/arguments.hpp"
#include "bindings/common/buffer.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/objects.hpp"
#include "bindings/common/records.hpp"
#include "bindings/common/signals.hpp"
#include "bindings/common/text.hpp"
#include "bindings/common/threads.hpp"
#include "core/backup/file_record.hpp"
#include "core/backup/manifest_db.hpp"
#include "core/backup/stored_files.hpp"
#include "core/common/files.hpp"

namespace qm::py_backup {

namespace {

namespace fs = std::filesystem;
namespace bk = qm::backup;
using py_objects::steal;

constexpr const char* kUnsupported = "This backup is from iOS 10.1 or earlier, which Lumenhatch can't read.";
constexpr const char* kNoPassword = "This backup is encrypted. Enter the backup password to open it.";

// A raw pointer, because the destructor of a static py::object could run after the interpreter has
// shut down.
PyObject* entry_type = nullptr;  // Entry, kept for the life of the process

// The interpreter's sqlite3 exception that its own module raises for the error's code.
py::object sqlite_exception(const SqliteError& e) {
    // Used for every code the switch doesn't name.
    const char* kind = "DatabaseError";
    // The low byte is SQLite's primary result code; the higher bits add detail. SQLITE_IOERR_READ
    // is 266, and 266 & 0xFF = 10, which is SQLITE_IOERR.
    switch (e.code & 0xFF) {
        case SQLITE_INTERNAL:
        case SQLITE_NOTFOUND: kind = "InternalError"; break;
        // pybind11 turns this into MemoryError.
        case SQLITE_NOMEM: throw std::bad_alloc();
        case SQLITE_ERROR:
        case SQLITE_PERM:
        case SQLITE_ABORT:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_READONLY:
        case SQLITE_INTERRUPT:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
        case SQLITE_PROTOCOL:
        case SQLITE_EMPTY:
        case SQLITE_SCHEMA: kind = "OperationalError"; break;
        case SQLITE_TOOBIG: kind = "DataError"; break;
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH: kind = "IntegrityError"; break;
        case SQLITE_MISUSE:
        case SQLITE_RANGE: kind = "InterfaceError"; break;
        default: break;
    }
    py::object error = py::module_::import("sqlite3").attr(kind)(e.what());
    // Keeps the full code, including the detail bits that the switch dropped.
    error.attr("sqlite_errorcode") = e.code;
    return error;
}

// BackupError "This backup's list of files couldn't be read (...)." caused by `cause`.
[[noreturn]] void raise_unreadable(py::error_already_set& cause) {
    py_errors::raise_from(
        cause, this_module.global("BackupError"),
        "This backup's list of files couldn't be read (" + py::str(cause.value()).cast<std::string>() + ").");
}

[[noreturn]] void raise_database_error(const SqliteError& e) {
    try {
        // Raised and caught at once, because raise_unreadable needs a thrown Python exception as
        // its cause.
        py_errors::raise_instance(sqlite_exception(e));
    } catch (py::error_already_set& error) {
        // A failure to open the database reaches the caller as the sqlite3 exception itself; one
        // that comes later, while rows are read, becomes a BackupError with that exception as its
        // cause.
        if (e.opening) throw;
        raise_unreadable(error);
    }
}

py::object bytes_of(std::string_view b) {
    return steal(PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size())));
}

// fileID as text, whatever SQLite stored; none for NULL.
py::object file_id_of(const bk::ManifestRows& rows) {
    const bk::Column c = rows.column(bk::ManifestRows::kFileId);
    if (c.type == bk::Column::Type::Null) return py::none();
    return py_text::decode_replacing(rows.bytes(bk::ManifestRows::kFileId));
}

// flags as an integer, 0 for NULL (and any other empty value); a value that spells no whole
// number makes the list unreadable.
py::object flags_of(const bk::ManifestRows& rows) {
    // SQLite columns can hold any type whatever their declaration, so each one is handled: 12
    // stays 12, 2.9 becomes 2, the text "12" becomes 12, and "abc" raises BackupError.
    const bk::Column c = rows.column(bk::ManifestRows::kFlags);
    py::object value;
    switch (c.type) {
        case bk::Column::Type::Integer: return steal(PyLong_FromLongLong(c.integer));
        case bk::Column::Type::Null: return steal(PyLong_FromLong(0));
        case bk::Column::Type::Real: value = steal(PyFloat_FromDouble(c.real)); break;
        case bk::Column::Type::Text: value = py_text::decode_replacing(c.bytes); break;
        case bk::Column::Type::Blob: value = bytes_of(c.bytes); break;
    }
    // Catches the empty text and the empty blob, which int() would reject, and also 0.0.
    if (!py_convert::truthy(value)) return steal(PyLong_FromLong(0));
    PyObject* number = PyNumber_Long(value.ptr());
    if (number) return steal(number);
    // Takes the pending error out of the interpreter, so that it can be examined and used as a
    // cause.
    py::error_already_set failure;
    // Only errors about the value itself mean an unreadable list. Others, such as MemoryError,
    // pass through unchanged.
    if (!failure.matches(PyExc_ValueError) && !failure.matches(PyExc_TypeError) &&
        !failure.matches(PyExc_OverflowError))
        throw failure;
    raise_unreadable(failure);
}

// The file record as bytes (a number as its text); none for NULL.
py::object record_of(const bk::ManifestRows& rows) {
    if (rows.column(bk::ManifestRows::kFile).type == bk::Column::Type::Null) return py::none();
    return bytes_of(rows.bytes(bk::ManifestRows::kFile));
}

py::object make_entry(const bk::ManifestRows& rows) {
    // These objects keep the three values alive; the array below holds only borrowed pointers to
    // them.
    const py::object file_id = file_id_of(rows), flags = flags_of(rows), record = record_of(rows);
    PyObject* args[] = {file_id.ptr(), flags.ptr(), record.ptr()};
    // The arguments are positional, in the field order register_opening gives for Entry: file_id,
    // flags, record.
    return steal(PyObject_Vectorcall(entry_type, args, 3, nullptr));
}

// children from entries in one pass: each path's name appended to its folder's list.
void index_folders(const py::dict& entries, const py::dict& children) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    std::string_view last_parent;  // in a key of entries, which outlives the pass
    PyObject* names = nullptr;
    while (PyDict_Next(entries.ptr(), &pos, &key, &value)) {
        const std::optional<bk::ListedName> listing = bk::listing_of(py_convert::utf8(key));
        if (!listing) continue;
        if (!names || listing->parent != last_parent) {
            const py::str parent(listing->parent.data(), listing->parent.size());
            names = PyDict_GetItemWithError(children.ptr(), parent.ptr());
            if (!names) {
                if (PyErr_Occurred()) throw py::error_already_set();
                const py::object fresh = steal(PyList_New(0));
                if (PyDict_SetItem(children.ptr(), parent.ptr(), fresh.ptr()) < 0) throw py::error_already_set();
                names = fresh.ptr();  // the dictionary holds it from here on
            }
            last_parent = listing->parent;
        }
        const py::str name(listing->name.data(), listing->name.size());
        if (PyList_Append(names, name.ptr()) < 0) throw py::error_already_set();
    }
}

// Runs with the interpreter's lock held, as the rows become records; SQLite runs the signal
// handlers as it works, so that a Ctrl-C ends a long reading with its KeyboardInterrupt.
void load(py::object self, py::handle db_arg) {
    const fs::path db = py_convert::path_arg(db_arg);
    const std::string domain(py_convert::utf8(this_module.global("DOMAIN")));
    const std::string prefix(py_convert::utf8(this_module.global("PREFIX")));
    const py::dict entries = self.attr("entries").cast<py::dict>();
    const py::dict children = self.attr("children").cast<py::dict>();
    py_signals::SignalCheck signals;
    try {
        bk::ManifestRows rows(db, domain, [&signals] { return signals(); });
        while (rows.next()) {
            const bk::Column relative = rows.column(bk::ManifestRows::kRelativePath);
            if (relative.type != bk::Column::Type::Text) continue;
            const std::optional<std::string_view> path = bk::phone_path(relative.bytes, prefix);
            if (!path) continue;
            const py::str key = py_text::decode_replacing(*path);
            if (PyDict_SetItem(entries.ptr(), key.ptr(), make_entry(rows).ptr()) < 0) throw py::error_already_set();
        }
    } catch (const SqliteError& e) {
        signals.rethrow_caught();
        raise_database_error(e);
    }
    index_folders(entries, children);
}

// The decrypted copy of an encrypted Manifest.db: a file that only this user can read, made
// by the interpreter's tempfile, and gone once the backup is open or has failed to open.
class DecryptedCopy {
public:
    DecryptedCopy() {
        const py::tuple made = py::module_::import("tempfile").attr("mkstemp")(py::arg("suffix") = ".db");
        fd_ = made[0].cast<int>();
        path_ = made[1].cast<fs::path>();
    }
    ~DecryptedCopy() {
        if (file_) {
            try {
                file_.attr("close")();
            } catch (py::error_already_set& e) {
                e.discard_as_unraisable(__func__);
            }
        } else if (fd_ >= 0) {
            try {
                py::module_::import("os").attr("close")(fd_);
            } catch (py::error_already_set& e) {
                e.discard_as_unraisable(__func__);
            }
        }
        if (removed_) return;
        std::error_code ignored;
        fs::remove(path_, ignored);
        remove_beside();
    }
    DecryptedCopy(const DecryptedCopy&) = delete;
    DecryptedCopy& operator=(const DecryptedCopy&) = delete;

    // Decrypts `db` into the copy, piece by piece, the padding of its last block kept.
    void write(const fs::path& db, py::handle key) {
        file_ = py::module_::import("io").attr("open")(fd_, "wb");
        fd_ = -1;  // the file object closes it
        const py::object write = file_.attr("write");
        const std::size_t chunk = this_module.global("CHUNK").cast<std::size_t>();
        std::optional<bk::DecryptedStream> source;
        py_threads::without_lock(
            [&] { source.emplace(db, files::RegularFile::Links::Follow, chunk, bk::DecryptedStream::Settings{}); });
        PyDecryptor decryptor(this_module.global("_decryptor")(key), chunk);
        while (const std::optional<py::object> piece = decryptor.next(*source)) {
            write(*piece);
            if (PyErr_CheckSignals() < 0) throw py::error_already_set();
        }
        const py::object file = std::move(file_);
        file.attr("close")();
    }

    const fs::path& path() const { return path_; }

    void remove() {
        removed_ = true;
        remove_beside();
        fs::remove(path_);
    }

private:
    // What SQLite could have made beside the copy.
    void remove_beside() const noexcept {
        std::error_code ignored;
        for (const char* suffix : {"-wal", "-shm", "-journal"}) fs::remove(fs::path(path_) += suffix, ignored);
    }

    int fd_ = -1;
    fs::path path_;
    py::object file_;
    bool removed_ = false;
};

// The key of Manifest.db from its ManifestKey blob. One too short for its protection class
// fails as the interpreter's struct module would on it.
py::object manifest_key(py::handle keybag, py::handle blob) {
    const py_buffer::HeldBuffer held(blob);
    const std::optional<bk::KeyBlob> key = bk::read_key_blob(held.view());
    if (!key) py_errors::raise_text(py::module_::import("struct").attr("error"), "unpack requires a buffer of 4 bytes");
    return keybag.attr("unwrap")(key->protection_class, py::bytes(key->wrapped.data(), key->wrapped.size()));
}

py::object open_backup(py::object cls, py::object info, py::object password) {
    if (!py_convert::truthy(info.attr("supported")))
        py_errors::raise_text(this_module.global("BackupError"), kUnsupported);
    py::object backup = cls(info);
    const fs::path folder = py_convert::path_arg(info.attr("path"));
    const fs::path db = folder / "Manifest.db";
    if (!py_convert::truthy(info.attr("encrypted"))) {
        backup.attr("_load")(db);
        return backup;
    }
    // Only its type may show in an error; the keybag's unlocking looks at the text itself.
    if (!password.is_none() && !PyUnicode_Check(password.ptr()))
        py_convert::raise_wrong_type(password, "the password", "str or None");
    if (!py_convert::truthy(password)) py_errors::raise_text(this_module.global("WrongPassword"), kNoPassword);
    const py::object manifest = this_module.global("_plist")(folder / "Manifest.plist");
    const py::object keybag = this_module.global("Keybag")(manifest[py::str("BackupKeyBag")]);
    keybag.attr("unlock")(password);
    backup.attr("keybag") = keybag;
    const py::object key = manifest_key(keybag, manifest[py::str("ManifestKey")]);
    DecryptedCopy copy;
    copy.write(db, key);
    backup.attr("_load")(copy.path());
    copy.remove();
    return backup;
}

// Describes the backup as if it were a connected phone: always "ready" and never on Wi-Fi. The
// `backup` flag and the message tell the two apart.
py::dict device(py::object self) {
    const py::object info = self.attr("info");
    const py::object name = info.attr("name");
    py::dict record;
    record["state"] = "ready";
    record["udid"] = self.attr("udid");
    record["name"] = name;
    record["model"] = info.attr("model");
    record["ios"] = info.attr("ios");
    record["wifi"] = false;
    record["backup"] = true;
    record["backup_id"] = info.attr("id");
    const py::object date = info.attr("date");
    record["backup_date"] = date.is_none() ? py::object(py::none()) : py::object(date_text(date));
    record["message"] = py::str("Using a backup of {} on this computer, instead of the iPhone.").format(name);
    return record;
}

}  // namespace

void register_opening(py::module_ m) {
    const py::module_ builtins = py::module_::import("builtins");
    const py::object no_value = py::none();

    const py::object entry = py_records::make_record(m, "Entry",
                                                     {{"file_id", py::str("str"), {}, {}},
                                                      {"flags", py::str("int"), {}, {}},
                                                      {"record", py::str("bytes | None"), {}, {}}});
    entry_type = entry.inc_ref().ptr();

    py::dict ns;
    // Matched here: pybind11's answer to a call it cannot match would show the password.
    ns["open"] = builtins.attr("classmethod")(
        py::cpp_function(py_arguments::method("Backup.open", {"info", {"password", py::none()}},
                                              [](py::handle cls, py::handle info, py::handle password) {
                                                  return open_backup(py::reinterpret_borrow<py::object>(cls),
                                                                     py::reinterpret_borrow<py::object>(info),
                                                                     py::reinterpret_borrow<py::object>(password));
                                              }),
                         py::name("open")));
    ns["_load"] = py_errors::method(py::cpp_function(&load, py::arg("self"), py::arg("db")));
    ns["udid"] = builtins.attr("property")(
        py::cpp_function([](py::object self) { return self.attr("info").attr("udid"); }, py::arg("self")));
    ns["device"] = py_errors::method(py::cpp_function(&device, py::arg("self")));
    ns["phone"] = py_errors::method(
        py::cpp_function([](py::object self) { return this_module.global("BackupPhone")(self); }, py::arg("self")));
    py_records::make_record(m, "Backup",
                            {{"info", py::str("BackupInfo"), {}, {}},
                             {"entries", py::str("dict[str, Entry]"), {}, builtins.attr("dict")},
                             {"children", py::str("dict[str, list[str]]"), {}, builtins.attr("dict")},
                             {"keybag", py::str("Keybag | None"), no_value, {}},
                             {"lock", py::str("threading.Lock"), {}, py::module_::import("threading").attr("Lock")}},
                            ns);
}

}  // namespace qm::py_backup
