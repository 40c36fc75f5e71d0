#include "core/backup/file_record.hpp"

#include <cstdint>

#include "core/common/bytes.hpp"

namespace qm::backup {
namespace {

using plist::Value;

const Value& require(const Value& dict, const char* key) {
    const Value* v = dict.find(key);
    if (!v) throw MissingKey(key);
    return *v;
}

// One step only: a reference is replaced by the object it names, never followed further, so
// a loop of references cannot trap the reader.
const Value& dereference(const Value& v, const Value& objects) {
    if (!v.is(Value::Kind::Uid)) return v;
    if (!objects.is(Value::Kind::Array)) throw std::invalid_argument("the file record's $objects is not an array");
    // As an unsigned number a negative index becomes huge, so the single comparison below rejects
    // it as well.
    const auto index = static_cast<std::uint64_t>(v.integer);
    if (index >= objects.items.size())
        throw std::out_of_range("the file record refers to object " + std::to_string(index) + " of " +
                                std::to_string(objects.items.size()));
    return objects.items[index];
}

// A record's key blob counts only with the 4 bytes of its class and some key after them.
constexpr std::size_t kShortestKeyBlob = 8;

}  // namespace

std::optional<KeyBlob> read_key_blob(std::string_view blob) {
    if (blob.size() < 4) return std::nullopt;
    const auto cls =
        static_cast<std::int32_t>(bytes::read_le<std::uint32_t>(reinterpret_cast<const unsigned char*>(blob.data())));
    return KeyBlob{cls, blob.substr(4)};
}

FileRecord read_file_record(std::string_view blob) {
    const Value archive = plist::parse(blob);
    if (!archive.is(Value::Kind::Dict)) throw std::invalid_argument("the file record is not a keyed archive");
    const Value& objects = require(archive, "$objects");
    const Value& top = require(archive, "$top");
    if (!top.is(Value::Kind::Dict)) throw std::invalid_argument("the file record's $top is not a dictionary");
    const Value& root = dereference(require(top, "root"), objects);
    if (!root.is(Value::Kind::Dict)) throw std::invalid_argument("the file record's root object is not a dictionary");

    const Value* key = root.find("EncryptionKey");
    if (key) key = &dereference(*key, objects);
    if (key && key->is(Value::Kind::Dict)) key = key->find("NS.data");

    FileRecord out;
    if (const Value* size = root.find("Size")) out.size = *size;
    if (key && key->is(Value::Kind::Data) && key->bytes.size() >= kShortestKeyBlob) {
        const KeyBlob held = *read_key_blob(key->bytes);
        out.protection_class = Value::make_integer(held.protection_class);
        out.wrapped = std::string(held.wrapped);
    } else if (const Value* cls = root.find("ProtectionClass")) {
        out.protection_class = *cls;
    }
    return out;
}

}  // namespace qm::backup
