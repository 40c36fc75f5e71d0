// The discovery of backup folders: where Apple's software keeps them, and the facts its
// Info.plist and Manifest.plist give about each.
#include <pybind11/pybind11.h>
#include <pybind11/stl/filesystem.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "bindings/backup/register.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/plist_py.hpp"
#include "bindings/common/records.hpp"
#include "core/backup/folders.hpp"
#include "core/common/errors.hpp"
#include "core/common/files.hpp"

namespace qm::py_backup {
namespace {

namespace py = pybind11;
namespace fs = std::filesystem;

constexpr const char* kReadInfoDoc =
    "The facts Apple wrote next to a backup, or None when the folder isn't a finished backup.";
constexpr const char* kFindBackupsDoc =
    "Every backup on this computer, newest first, and whether a backup folder couldn't be opened (on a Mac,\n"
    "    the Backup folder needs Full Disk Access).";
constexpr const char* kBackupsInDoc =
    "The backups in a folder the person chose, for one that isn't where Apple keeps them (copied to an external\n"
    "    drive, brought from an old computer): the backup's own folder, the folder that holds backups, or the\n"
    "    MobileSync folder above that. Also whether the folder couldn't be opened.";

// Takes a str as well as a Path; the callers need a real Path for its `name` attribute and its `/`
// operator.
py::object path_of(py::handle p) { return py::module_::import("pathlib").attr("Path")(p); }

// Each part is applied with Python's own `/`, so the result is still a Path: a home of /Users/x
// with {"Library", "Backup"} becomes /Users/x/Library/Backup.
py::object join(py::object base, std::initializer_list<const char*> parts) {
    for (const char* part : parts) base = base.attr("__truediv__")(part);
    return base;
}

// Gives one folder on a Mac, and one or two elsewhere, depending on APPDATA. Nothing here checks
// that the folders exist; find_backups learns that when it lists them.
py::list backup_roots() {
    const py::object home = py::module_::import("pathlib").attr("Path").attr("home")();
    py::list roots;
    if (py::object(py::module_::import("sys").attr("platform")).equal(py::str("darwin"))) {
        roots.append(join(home, {"Library", "Application Support", "MobileSync", "Backup"}));
        return roots;
    }
    roots.append(join(home, {"Apple", "MobileSync", "Backup"}));
    const py::object appdata = py::module_::import("os").attr("environ").attr("get")("APPDATA");
    // An empty APPDATA is skipped like an unset one, since Path("") means the current directory
    // and the search would then start there.
    if (!appdata.is_none() && py_convert::truthy(appdata))
        roots.append(join(path_of(appdata), {"Apple Computer", "MobileSync", "Backup"}));
    return roots;
}

// Far above any Info.plist or Manifest.plist Apple's software writes; a file past it is taken
// for no property list at all rather than read into memory.
constexpr std::uint64_t kPlistCeiling = std::uint64_t{64} << 20;

py::object plist_at(const fs::path& path) {
    std::string data;
    {
        py::gil_scoped_release unlocked;
        data = files::read_regular(path, kPlistCeiling);
    }
    py::object top = py_plist::loads(py::memoryview::from_memory(data.data(), static_cast<py::ssize_t>(data.size())));
    return py::isinstance<py::dict>(top) ? top : py::dict();
}

py::object read_plist(py::handle path) { return plist_at(py_convert::path_arg(path)); }

// What makes read_info answer None: the file system refused, the bytes are no property list,
// or a value in it has no form in the interpreter (a date past the year 9999).
bool unreadable(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const py::error_already_set& e) {
        return e.matches(PyExc_OSError) || e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError);
    } catch (const PlistError&) {
        return true;
    } catch (const fs::filesystem_error&) {
        return true;
    } catch (const py::value_error&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Present, and neither false, zero nor empty; a date is always set.
bool is_set(PyObject* value) { return value && py_convert::truthy(value); }

// Returns a borrowed reference, or null for a missing key. The pointer is good only while the
// dictionary still holds the value, so wrap it with reinterpret_borrow to keep it.
PyObject* lookup(const py::dict& d, const char* key) { return PyDict_GetItemString(d.ptr(), key); }

// Holds a reference to the dictionary, not a copy, so a Source must not outlive the call it is
// written in.
struct Source {
    const py::dict& dict;
    const char* key;
};

// The text of the first set value, as the value itself for a text and its decimal form for an
// integer (any other kind in its interpreter form), or `fallback`.
py::object first_text(std::initializer_list<Source> sources, py::object fallback) {
    // Order is priority, and an empty value counts as missing: with "UniqueDeviceID" set to "" and
    // "Target Identifier" set to "abc", the answer is "abc".
    for (const auto& s : sources) {
        PyObject* v = lookup(s.dict, s.key);
        if (is_set(v)) return py::str(py::handle(v));
    }
    return fallback;
}

py::object read_info(py::handle folder_arg) {
    const py::object folder = path_of(folder_arg);
    // A name the file system cannot take is the caller's error, not an unreadable backup.
    const fs::path where = py_convert::path_arg(folder);
    py::dict info, manifest;
    try {
        info = plist_at(where / "Info.plist");
        manifest = plist_at(where / "Manifest.plist");
    } catch (...) {
        if (unreadable(std::current_exception())) return py::none();
        throw;
    }
    py::dict lockdown;
    if (PyObject* v = lookup(manifest, "Lockdown"); v && PyDict_Check(v))
        lockdown = py::reinterpret_borrow<py::dict>(v);

    const py::object name = folder.attr("name");
    const py::object udid =
        first_text({{lockdown, "UniqueDeviceID"}, {info, "Target Identifier"}, {info, "Unique Identifier"}}, name);
    // A set "Last Backup Date" decides, even when it is no date.
    PyObject* when = lookup(info, "Last Backup Date");
    if (!is_set(when)) when = lookup(manifest, "Date");
    const py::object datetime = py::module_::import("datetime").attr("datetime");
    const py::object date =
        when && py::isinstance(py::handle(when), datetime) ? py::reinterpret_borrow<py::object>(when) : py::none();
    std::error_code ec;
    const bool supported = fs::exists(where / "Manifest.db", ec);

    return this_module.global("BackupInfo")(
        name, folder, udid,
        first_text({{info, "Device Name"}, {info, "Display Name"}, {lockdown, "DeviceName"}}, py::str("iPhone")),
        first_text({{info, "Product Name"}, {info, "Product Type"}, {lockdown, "ProductType"}}, py::str("iPhone")),
        first_text({{info, "Product Version"}, {lockdown, "ProductVersion"}}, py::str("")), date,
        py::bool_(is_set(lookup(manifest, "IsEncrypted"))), py::bool_(supported));
}

py::tuple find_backups(py::object roots) {
    // One path is no list of them, though iterating its text would make roots of its letters.
    if (PyUnicode_Check(roots.ptr()) || PyBytes_Check(roots.ptr()) || py::hasattr(roots, "__fspath__"))
        py_convert::raise_wrong_type(roots, "roots", "a list of paths");
    const py::list chosen = roots.is_none() || !py_convert::truthy(roots) ? backup_roots() : py::list(roots);
    py::list found;
    bool blocked = false;
    for (auto root : chosen) {
        const fs::path where = py_convert::path_arg(root);
        backup::FolderListing listing;
        {
            py::gil_scoped_release unlocked;
            listing = backup::list_folders(where);
        }
        if (listing.status == backup::FolderListing::Status::Refused) blocked = true;
        for (const auto& folder : listing.folders) {
            py::object record = read_info(py::cast(folder));
            if (!record.is_none()) found.append(record);
        }
    }
    // Newest first; list.sort is stable also in reverse, and undated backups sort as the earliest.
    const py::object earliest = py::module_::import("datetime").attr("datetime").attr("min");
    const py::cpp_function date_of([earliest](py::handle record) -> py::object {
        py::object date = record.attr("date");
        return date.is_none() ? earliest : date;
    });
    found.attr("sort")(py::arg("key") = date_of, py::arg("reverse") = true);
    return py::make_tuple(found, py::bool_(blocked));
}

// Tries the folder itself as a backup first, and searches only if that fails. For a chosen /old
// the search covers /old, /old/Backup and /old/MobileSync/Backup, and the flag is true if any of
// the three was refused.
py::tuple backups_in(py::handle folder) {
    py::list found;
    py::object blocked = py::bool_(false);
    py::object info = read_info(folder);
    if (!info.is_none()) {
        found.append(info);
    } else {
        const py::object base = path_of(folder);
        const py::tuple result =
            find_backups(py::make_tuple(base, join(base, {"Backup"}), join(base, {"MobileSync", "Backup"})));
        found = result[0];
        blocked = result[1];
    }
    const py::str chosen(folder);
    // Marks each record with the folder the person picked, not the one it was found in; records
    // straight from find_backups keep None here.
    for (auto record : found) record.attr("folder") = chosen;
    return py::make_tuple(found, blocked);
}

// Only the date and the path are turned into text. The other fields are passed on as they stand,
// so `folder` may be None.
py::dict to_dict(py::handle self) {
    py::dict out;
    for (const char* key : {"id", "udid", "name", "model", "ios"}) out[key] = self.attr(key);
    const py::object date = self.attr("date");
    out["date"] = date.is_none() ? py::object(py::none()) : py::object(date_text(date));
    for (const char* key : {"encrypted", "supported", "folder"}) out[key] = self.attr(key);
    out["path"] = py::str(self.attr("path"));
    return out;
}

// The methods go into `ns` before the class is made from it. Field order matters, since read_info
// fills the record by position.
void register_record(py::module_ m) {
    auto builtins = py::module_::import("builtins");
    const py::object text = builtins.attr("str"), flag = builtins.attr("bool");
    const py::object optional = py::module_::import("typing").attr("Optional");
    py::dict ns;
    ns["__doc__"] = "One backup folder: the phone it holds and when it was made.";
    ns["to_dict"] = py_errors::method(py::cpp_function(&to_dict, "The backup record for the host's list of backups."));
    py_records::make_record(m, "BackupInfo",
                            {{"id", text, std::nullopt},
                             {"path", py::module_::import("pathlib").attr("Path"), std::nullopt},
                             {"udid", text, std::nullopt},
                             {"name", text, std::nullopt},
                             {"model", text, std::nullopt},
                             {"ios", text, std::nullopt},
                             {"date", optional[py::module_::import("datetime").attr("datetime")], std::nullopt},
                             {"encrypted", flag, std::nullopt},
                             {"supported", flag, std::nullopt},
                             {"folder", optional[text], py::none()}},
                            ns);
}

}  // namespace

// Gives 2024-03-05T07:08:09, with .000250 added when there are 250 microseconds. A time zone on
// the value isn't written out. Kept outside the unnamed namespace because the backup's device
// record uses it too.
py::str date_text(py::handle date) {
    auto part = [&](const char* name) { return date.attr(name).cast<long>(); };
    char text[48];
    int n = std::snprintf(text, sizeof text, "%04ld-%02ld-%02ldT%02ld:%02ld:%02ld", part("year"), part("month"),
                          part("day"), part("hour"), part("minute"), part("second"));
    // The fraction is left out when it is zero. It is written over the first text's ending null,
    // and `n` grows to cover both parts.
    if (const long micros = part("microsecond"))
        n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), ".%06ld", micros);
    return py::str(text, static_cast<std::size_t>(n));
}

void register_discovery(py::module_ m) {
    register_record(m);
    m.def("backup_roots", &backup_roots, "The folders where Apple's software keeps backups on this computer.");
    m.def("_plist", &read_plist, py::arg("path"), "One property-list file's top-level dictionary.");
    m.def("read_info", &read_info, py::arg("folder"), kReadInfoDoc);
    m.def("find_backups", &find_backups, py::arg("roots") = py::none(), kFindBackupsDoc);
    m.def("backups_in", &backups_in, py::arg("folder"), kBackupsInDoc);
}

}  // namespace qm::py_backup
