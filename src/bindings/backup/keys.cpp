// The keybag of an encrypted backup, its class keys, the file keys they unwrap, the decryptor
// of the stored files and the file records that hold their keys.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bindings/backup/register.hpp"
#include "bindings/common/arguments.hpp"
#include "bindings/common/buffer.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/plist_py.hpp"
#include "bindings/common/signals.hpp"
#include "core/backup/aes.hpp"
#include "core/backup/file_record.hpp"
#include "core/backup/keybag.hpp"
#include "core/backup/pbkdf2.hpp"
#include "core/backup/unlock.hpp"
#include "core/crypto/openssl.hpp"

namespace qm::py_backup {
namespace {

namespace py = pybind11;
using py_buffer::buffer_arg;
using py_buffer::HeldBuffer;

constexpr const char* kWrongPassword =
    "That password doesn't open this backup. It's the password you chose when you turned on 'Encrypt local "
    "backup', not your iPhone passcode.";
constexpr const char* kNoKeys = "This backup's keys couldn't be read.";
constexpr const char* kDamagedFile = "A file in this backup is damaged and couldn't be unlocked.";

// As `raise ... from None`: the failed unwrap underneath says nothing the person can use.
[[noreturn]] void raise_suppressed(const char* type, const char* message) {
    py::object error = this_module.global(type)(message);
    // Keeps the traceback from showing an earlier exception under "During handling of the above
    // exception".
    error.attr("__suppress_context__") = true;
    py_errors::raise_instance(error);
}

// A value is either a number or a byte string, decided by the parser. Code that needs one kind has
// to check, as salt_of and rounds_of do.
py::object datum(const backup::Datum& d) {
    if (const auto* number = std::get_if<std::uint32_t>(&d)) return py::int_(*number);
    return py::bytes(std::get<std::string>(d));
}

py::dict records_dict(const backup::Records& records) {
    py::dict out;
    // The tags become bytes keys, so a lookup needs b"SALT"; the str "SALT" finds nothing.
    for (const auto& [tag, value] : records.items()) out[py::bytes(tag)] = datum(value);
    return out;
}

// The fields are Python objects that Python code can also assign to, which is why `unlock` checks
// their types again before it uses them.
struct Keybag {
    py::object attrs, class_keys, uuid, wrap, keys;
};

Keybag make_keybag(py::handle blob) {
    const backup::ParsedKeybag parsed = backup::parse_keybag(buffer_arg(blob, "blob").view());
    py::dict class_keys;
    for (const auto& [cls, records] : parsed.class_keys.items()) class_keys[py::int_(cls)] = records_dict(records);
    return Keybag{records_dict(parsed.attrs), std::move(class_keys), parsed.uuid ? datum(*parsed.uuid) : py::none(),
                  parsed.wrap ? datum(*parsed.wrap) : py::none(), py::dict()};
}

// The records of a keybag, one (tag, value) pair at a time.
class TlvIterator {
public:
    // `blob_` must be declared before `walk_`: members are initialised in that order, and the
    // walk's view points into the bytes that `blob_` keeps alive.
    explicit TlvIterator(py::bytes blob) : blob_(std::move(blob)), walk_(view(blob_)) {}
    py::tuple next() {
        const auto rec = walk_.next();
        // Python's signal that the loop is over, not an error.
        if (!rec) throw py::stop_iteration();
        return py::make_tuple(py::bytes(rec->tag.data(), rec->tag.size()),
                              py::bytes(rec->value.data(), rec->value.size()));
    }

private:
    static std::string_view view(const py::bytes& b) {
        return {PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr()))};
    }
    py::bytes blob_;  // immutable, so the walk may keep a view into it
    backup::TlvWalk walk_;
};

TlvIterator tlv(py::handle blob) {
    if (PyBytes_CheckExact(blob.ptr())) return TlvIterator(py::reinterpret_borrow<py::bytes>(blob));
    const HeldBuffer held = buffer_arg(blob, "blob");
    return TlvIterator(py::bytes(held.view().data(), held.size()));
}

// The password's UTF-8 bytes, copied out of the text itself: no interpreter object is made that
// could hold them (and none may be wiped: short bytes objects are shared).
ossl::Secret utf8_secret(py::handle password) {
    if (!PyUnicode_Check(password.ptr())) py_convert::raise_wrong_type(password, "password", "str");
    // The codec's error would carry the password itself as its `object`.
    const std::optional<std::string_view> text = py_convert::encodable_utf8(password);
    if (!text) py_errors::raise_text(PyExc_ValueError, "the backup password holds characters that UTF-8 cannot encode");
    ossl::Secret out;
    out.bytes().assign(text->data(), text->size());
    return out;
}

// A value of the keybag's tables as the unlocking rules take it: an integer of any size, the
// bytes of anything with the buffer protocol, or some other kind.
backup::KeybagValue keybag_value(py::handle value) {
    backup::KeybagValue out;
    if (PyLong_Check(value.ptr())) {
        out.kind = backup::KeybagValue::Kind::Number;
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
        out.whole = overflow == 0;
        out.number = out.whole ? number : static_cast<std::int64_t>(PyLong_AsUnsignedLongLongMask(value.ptr()));
    } else if (PyObject_CheckBuffer(value.ptr())) {
        out.kind = backup::KeybagValue::Kind::Bytes;
        out.bytes = std::string(HeldBuffer(value).view());
    }
    return out;
}

// table[tag], when the table has it.
std::optional<backup::KeybagValue> value_at(const py::object& table, std::string_view tag) {
    const py::bytes key(tag.data(), tag.size());
    if (!table.contains(key)) return std::nullopt;
    return keybag_value(table[key]);
}

// The unlocking rules' refusal of a keybag value, as the interpreter's exception: KeyError
// naming a missing tag, as the keybag's dictionary would.
template <class Step>
decltype(auto) keybag_values(Step&& step) {
    try {
        return step();
    } catch (const backup::UnusableValue& e) {
        using Problem = backup::UnusableValue::Problem;
        if (e.problem == Problem::Missing) py_errors::raise_instance(py::handle(PyExc_KeyError)(py::bytes(e.tag)));
        py_errors::raise_text(e.problem == Problem::WrongKind ? PyExc_TypeError : PyExc_ValueError, e.what());
    }
}

void unlock(Keybag& self, py::handle password) {
    const ossl::Secret secret = utf8_secret(password);
    const std::vector<backup::Derivation> derivations = keybag_values(
        [&] { return backup::derivations([&](std::string_view tag) { return value_at(self.attrs, tag); }); });
    if (!PyDict_Check(self.class_keys.ptr()))
        py_errors::raise_text(PyExc_TypeError,
                              "Keybag.class_keys must be a dict, not " + py_convert::type_name(self.class_keys));
    std::vector<py::object> classes;
    std::vector<std::string> wrapped;
    for (auto item : py::reinterpret_borrow<py::dict>(self.class_keys)) {
        const py::object class_key = py::reinterpret_borrow<py::object>(item.second);
        const backup::ClassKeyValues values{value_at(class_key, "WPKY"), value_at(class_key, "WRAP")};
        std::optional<std::string> wpky = keybag_values([&] { return backup::passcode_wrapped(values); });
        if (!wpky) continue;
        classes.push_back(py::reinterpret_borrow<py::object>(item.first));
        wrapped.push_back(std::move(*wpky));
    }

    std::vector<ossl::Secret> unwrapped;
    // Asked by the derivation about every tenth of a second. The derivation runs without the
    // interpreter's lock, which is taken here only for the signal handlers; what one raises
    // (Ctrl-C's KeyboardInterrupt) stops it.
    py_signals::SignalCheck signals;
    const backup::GoOn go_on = [&signals] {
        py::gil_scoped_acquire locked;
        return !signals();
    };
    try {
        py::gil_scoped_release unlocked;
        unwrapped = backup::unwrap_class_keys(secret.bytes(), derivations, wrapped, go_on);
    } catch (const backup::Stopped&) {
        signals.rethrow_caught();  // every secret is gone with the stack; `keys` is as it was
        throw;
    } catch (const backup::WrongPassword&) {
        raise_suppressed("WrongPassword", kWrongPassword);
    } catch (const backup::NoClassKeys&) {
        py_errors::raise_text(this_module.global("BackupError"), kNoKeys);
    }
    py::dict table;
    for (std::size_t i = 0; i < unwrapped.size(); ++i) table[classes[i]] = py::bytes(unwrapped[i].bytes());
    self.keys = std::move(table);
}

py::bytes unwrap(const Keybag& self, py::handle cls, py::handle wrapped) {
    const py::int_ number = py_convert::index_arg(cls, "cls");
    const HeldBuffer held = buffer_arg(wrapped, "wrapped");
    if (!self.keys.contains(number))
        py_errors::raise_text(
            this_module.global("BackupError"),
            "This backup has no key for protection class " + py::str(py::handle(number)).cast<std::string>() + ".");
    const py::object class_key = self.keys[number];
    const auto key = backup::aes_unwrap(HeldBuffer(class_key).view(), held.view());
    if (!key) raise_suppressed("BackupError", kDamagedFile);
    return py::bytes(key->bytes());
}

class Decryptor {
public:
    explicit Decryptor(py::handle key) : cbc_(buffer_arg(key, "key").view()) {}

    py::bytes update(py::handle data) {
        const HeldBuffer in = buffer_arg(data, "data");
        const std::size_t size = cbc_.output_size(in.size());
        auto out = py::reinterpret_steal<py::bytes>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
        if (!out) throw py::error_already_set();
        std::size_t written = 0;
        {
            py::gil_scoped_release unlocked;
            written =
                cbc_.update(in.data(), in.size(), reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(out.ptr())), size);
        }
        if (written < size) {
            PyObject* p = out.release().ptr();
            if (_PyBytes_Resize(&p, static_cast<Py_ssize_t>(written)) != 0) throw py::error_already_set();
            out = py::reinterpret_steal<py::bytes>(p);
        }
        return out;
    }

    py::bytes finalize() {
        cbc_.finish();
        // Always empty, so that a caller can write it out just like the result of `update`.
        return py::bytes();
    }

private:
    backup::CbcDecryptor cbc_;
};

py::tuple file_record(py::handle blob) {
    backup::FileRecord record;
    {
        const HeldBuffer held = buffer_arg(blob, "blob");
        py::gil_scoped_release unlocked;
        try {
            record = backup::read_file_record(held.view());
        } catch (const backup::MissingKey& e) {
            throw py::key_error(e.key);
        }
    }
    auto value = [](const std::optional<plist::Value>& v) { return v ? py_plist::from_value(*v) : py::none(); };
    return py::make_tuple(value(record.protection_class),
                          record.wrapped ? py::object(py::bytes(*record.wrapped)) : py::object(py::none()),
                          value(record.size));
}

}  // namespace

void register_keys(py::module_ m) {
    using py_arguments::function;
    using py_arguments::method;
    py::set class_tags;
    for (const auto tag : backup::kClassTags) class_tags.add(py::bytes(tag.data(), tag.size()));

    // Every function here takes a keybag, a password, a key or a file record, so each matches its
    // own arguments: pybind11's answer to a call it cannot match would show them.
    py::class_<Keybag>(m, "Keybag",
                       "The backup keybag: the class keys, each wrapped with a key made from the backup password.")
        .def(py::init(function("Keybag", {"blob"}, &make_keybag)))
        .def_readwrite("attrs", &Keybag::attrs)
        .def_readwrite("class_keys", &Keybag::class_keys)
        .def_readwrite("uuid", &Keybag::uuid)
        .def_readwrite("wrap", &Keybag::wrap)
        .def_readwrite("keys", &Keybag::keys)
        .def("unlock",
             method("Keybag.unlock", {"password"},
                    [](py::handle self, py::handle password) {
                        unlock(py_arguments::self_as<Keybag>(self, "Keybag.unlock"), password);
                    }),
             "Unwraps the class keys with the key made from the backup password; raises WrongPassword when it is\n"
             "    not the backup's.")
        .def("unwrap",
             method("Keybag.unwrap", {"cls", "wrapped"},
                    [](py::handle self, py::handle cls, py::handle wrapped) {
                        return unwrap(py_arguments::self_as<Keybag>(self, "Keybag.unwrap"), cls, wrapped);
                    }),
             "The key that `wrapped` holds, unwrapped with the class key of protection class `cls`.")
        .attr("CLASS_TAGS") = class_tags;

    py::class_<Decryptor>(m, "_Decryptor", "AES-CBC decryption of one stream, zero IV, padding left in place.")
        .def("update",
             method("_Decryptor.update", {"data"},
                    [](py::handle self, py::handle data) {
                        return py_arguments::self_as<Decryptor>(self, "_Decryptor.update").update(data);
                    }),
             "The plaintext of every whole block received so far; a part-block waits for the next piece.")
        .def("finalize", &Decryptor::finalize,
             "Ends the stream; ValueError when its length was not a whole number of 16-byte blocks.");
    m.def("_decryptor",
          function("_decryptor", {"key"}, [](py::handle key) { return std::make_unique<Decryptor>(key); }),
          "A streaming AES-CBC decryptor for `key`, with a zero IV and no padding handling.");

    py::class_<TlvIterator>(m, "_TlvIterator", "The records of a keybag, one (tag, value) pair at a time.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &TlvIterator::next);
    py_arguments::def(m, "_tlv", {"blob"}, &tlv, "The (tag, value) records of a keybag, read as they are asked for.");
    py_arguments::def(
        m, "_file_record", {"blob"}, &file_record,
        "(protection class, wrapped key, size) from a Manifest.db file record (an NSKeyedArchiver MBFile).");
}

}  // namespace qm::py_backup
