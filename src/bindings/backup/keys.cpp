// The keybag of an encrypted backup, its class keys, the file keys they unwrap, the decryptor
// of the stored files and the file records that hold their keys.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bindings/backup/register.hpp"
#include "bindings/common/arguments.hpp"
#include "bindings/common/buffer.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/plist_py.hpp"
#include "core/backup/aes.hpp"
#include "core/backup/file_record.hpp"
#include "core/backup/keybag.hpp"
#include "core/backup/pbkdf2.hpp"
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
constexpr std::size_t kKeyLength = 32;

// As `raise ... from None`: the failed unwrap underneath says nothing the person can use.
[[noreturn]] void raise_suppressed(const char* type, const char* message) {
    py::object error = this_module.global(type)(message);
    error.attr("__suppress_context__") = true;
    py_errors::raise_instance(error);
}

py::object datum(const backup::Datum& d) {
    if (const auto* number = std::get_if<std::uint32_t>(&d)) return py::int_(*number);
    return py::bytes(std::get<std::string>(d));
}

py::dict records_dict(const backup::Records& records) {
    py::dict out;
    for (const auto& [tag, value] : records.items()) out[py::bytes(tag)] = datum(value);
    return out;
}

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
    explicit TlvIterator(py::bytes blob) : blob_(std::move(blob)), walk_(view(blob_)) {}
    py::tuple next() {
        const auto rec = walk_.next();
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

std::string tag_name(const char* tag) { return std::string("the keybag's ") + tag; }

std::string salt_of(const py::object& value, const char* tag) {
    if (PyLong_Check(value.ptr()))
        py_errors::raise_text(
            PyExc_ValueError,
            tag_name(tag) + " is 4 bytes long, which the keybag format reads as a number, not a salt");
    return std::string(HeldBuffer(value).view());
}

std::uint32_t rounds_of(const py::object& value, const char* tag) {
    if (!PyLong_Check(value.ptr())) py_errors::raise_text(PyExc_ValueError, tag_name(tag) + " is not a 4-byte number");
    const auto rounds = value.cast<long long>();
    if (rounds < 1 || rounds > 0xFFFFFFFFLL)
        py_errors::raise_text(PyExc_ValueError, tag_name(tag) + " asks for " + std::to_string(rounds) + " rounds");
    return static_cast<std::uint32_t>(rounds);
}

struct Derivation {
    std::string salt;
    std::uint32_t rounds;
};

Derivation derivation(const py::object& attrs, const char* salt_tag, const char* rounds_tag) {
    const py::object salt = attrs[py::bytes(salt_tag)];
    const py::object rounds = attrs[py::bytes(rounds_tag)];
    return {salt_of(salt, salt_tag), rounds_of(rounds, rounds_tag)};
}

struct Candidate {
    py::object cls;
    std::string wpky;  // empty when the record is no byte string: it cannot unwrap
};

// The class keys wrapped with the password key: a WPKY, and a WRAP with the passcode bit.
std::vector<Candidate> passcode_wrapped(const py::object& class_keys) {
    std::vector<Candidate> out;
    const py::bytes wpky_tag("WPKY"), wrap_tag("WRAP");
    for (auto item : py::reinterpret_borrow<py::dict>(class_keys)) {
        const py::object ck = py::reinterpret_borrow<py::object>(item.second);
        if (!ck.contains(wpky_tag)) continue;
        const py::object wrap = ck.contains(wrap_tag) ? py::object(ck[wrap_tag]) : py::object(py::int_(0));
        if (!PyLong_Check(wrap.ptr()) || !py::bool_(wrap & py::int_(backup::kWrapPasscode))) continue;
        const py::object wpky = ck[wpky_tag];
        Candidate c{py::reinterpret_borrow<py::object>(item.first), {}};
        if (!PyLong_Check(wpky.ptr())) c.wpky = std::string(HeldBuffer(wpky).view());
        out.push_back(std::move(c));
    }
    return out;
}

// Asked by the derivation about every tenth of a second. The derivation runs without the
// interpreter's lock, which is taken here only for the signal handlers; what one raises (Ctrl-C's
// KeyboardInterrupt) stops the derivation and is kept in `raised` for the caller.
backup::GoOn signal_check(std::optional<py::error_already_set>& raised) {
    return [&raised] {
        py::gil_scoped_acquire locked;
        if (PyErr_CheckSignals() == 0) return true;
        raised.emplace();
        return false;
    };
}

void unlock(Keybag& self, py::handle password) {
    ossl::Secret secret = utf8_secret(password);
    std::optional<Derivation> first;
    if (self.attrs.contains(py::bytes("DPSL"))) first = derivation(self.attrs, "DPSL", "DPIC");
    const Derivation second = derivation(self.attrs, "SALT", "ITER");
    if (!PyDict_Check(self.class_keys.ptr()))
        py_errors::raise_text(PyExc_TypeError,
                              "Keybag.class_keys must be a dict, not " + py_convert::type_name(self.class_keys));
    std::vector<Candidate> candidates = passcode_wrapped(self.class_keys);

    std::vector<ossl::Secret> unwrapped;
    bool wrong = false;
    std::optional<py::error_already_set> raised;
    const backup::GoOn go_on = signal_check(raised);
    try {
        py::gil_scoped_release unlocked;
        if (first)
            secret = backup::pbkdf2_hmac(backup::Hash::Sha256, secret.bytes(), first->salt, first->rounds, kKeyLength,
                                         go_on);
        const ossl::Secret key =
            backup::pbkdf2_hmac(backup::Hash::Sha1, secret.bytes(), second.salt, second.rounds, kKeyLength, go_on);
        for (const auto& c : candidates) {
            auto class_key = backup::aes_unwrap(key.bytes(), c.wpky);
            if (!class_key) {
                wrong = true;
                break;
            }
            unwrapped.push_back(std::move(*class_key));
        }
    } catch (const backup::Stopped&) {
        throw std::move(*raised);  // every secret is gone with the stack; `keys` is as it was
    }
    if (wrong) raise_suppressed("WrongPassword", kWrongPassword);
    if (unwrapped.empty()) py_errors::raise_text(this_module.global("BackupError"), kNoKeys);
    py::dict table;
    for (std::size_t i = 0; i < unwrapped.size(); ++i) table[candidates[i].cls] = py::bytes(unwrapped[i].bytes());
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
