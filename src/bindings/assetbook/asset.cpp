// Asset, the record of one photo or video of the library, and the attributes worked out from
// its fields at each access: the file's stem and extension, its paths on the phone and the name
// it is saved under.
#include <pybind11/pybind11.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/assetbook/register.hpp"
#include "bindings/common/objects.hpp"
#include "bindings/common/records.hpp"

namespace qm::py_assetbook {
namespace {

using py_objects::steal;

// Made once at import and kept for the process.
PyObject* asset_class = nullptr;
std::array<PyObject*, pdb::kAssetQueryColumns> field_names{};

std::string text_field(py::handle self, Field field) {
    return utf8_of(field_of(self, field), std::string("Asset.") + kFieldNames[field]);
}

py::str text(std::string_view s) { return {s.data(), s.size()}; }

py::object added_or_taken(py::handle self) {
    py::object added = field_of(self, kAdded);
    return added.is_none() ? field_of(self, kCreated) : added;
}

py::object stem(py::handle self) { return text(pdb::stem_of(text_field(self, kFilename))); }

py::object ext(py::handle self) { return text(pdb::ext_of(text_field(self, kFilename))); }

py::object device_path(py::handle self) {
    return text(pdb::device_path(text_field(self, kDirectory), text_field(self, kFilename)));
}

py::object edits_dir(py::handle self) {
    const std::string filename = text_field(self, kFilename);
    return text(pdb::edits_dir(text_field(self, kDirectory), pdb::stem_of(filename)));
}

py::object preview_path(py::handle self) {
    return text(pdb::preview_path(text_field(self, kDirectory), text_field(self, kFilename)));
}

py::object saved_name(py::handle self) {
    const std::optional<pdb::DateTime> taken = taken_date(field_of(self, kCreated));
    const std::string filename = text_field(self, kFilename);
    return text(pdb::saved_name(taken, pdb::stem_of(filename)));
}

}  // namespace

PyObject* asset_type() { return asset_class; }

PyObject* field_name(Field field) { return field_names[field]; }

py::object field_of(py::handle asset, Field field) { return steal(PyObject_GetAttr(asset.ptr(), field_names[field])); }

void register_asset(py::module_ m) {
    for (std::size_t i = 0; i < kFieldNames.size(); ++i)
        field_names[i] = keep(PyUnicode_InternFromString(kFieldNames[i]));

    auto builtins = py::module_::import("builtins");
    const py::object datetime = py::module_::import("datetime").attr("datetime");
    const py::object optional = py::module_::import("typing").attr("Optional");
    const py::object maybe_date = optional[datetime];
    const py::object property = builtins.attr("property");
    auto read_only = [&](py::object (*get)(py::handle), const char* doc = nullptr) {
        return property(py::cpp_function(get), py::none(), py::none(), doc ? py::object(py::str(doc)) : py::none());
    };
    py::dict ns;
    ns["added_or_taken"] = read_only(&added_or_taken);
    ns["stem"] = read_only(&stem);
    ns["ext"] = read_only(&ext);
    ns["device_path"] = read_only(&device_path);
    ns["edits_dir"] = read_only(&edits_dir);
    ns["preview_path"] = read_only(&preview_path);
    ns["saved_name"] = read_only(&saved_name, "File name prefix that sorts by the date the photo was taken.");

    const py::object integer = builtins.attr("int"), string = builtins.attr("str"), boolean = builtins.attr("bool");
    const py::object real = builtins.attr("float"), maybe_int = optional[integer], maybe_text = optional[string];
    const std::array<py::object, pdb::kAssetQueryColumns> types = {integer, string,     string,     string,    boolean,
                                                                   boolean, maybe_date, maybe_date, integer,   integer,
                                                                   real,    maybe_int,  maybe_text, maybe_date};
    std::vector<py_records::Field> fields;
    for (std::size_t i = 0; i < kFieldNames.size(); ++i)
        fields.push_back(
            {kFieldNames[i], types[i], i == kAdded ? std::optional<py::object>(py::none()) : std::nullopt});
    const py::object cls = py_records::make_record(m, "Asset", fields, ns);
    asset_class = cls.inc_ref().ptr();
}

}  // namespace qm::py_assetbook
