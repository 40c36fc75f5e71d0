#pragma once
// The parts of quillmarsh.ios.pairing, each binding its functions into the module.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace qm::py_pairing {

// A global of the module, looked up on each use as a Python module's globals are, so that a
// host or a test may put another in its place.
pybind11::object global(const char* name);

// The module's monotonic clock (its `time` global), in seconds.
double monotonic();

// A text of the core as a Python str.
pybind11::str text(std::string_view s);

// The udid of a Device, checked with all else the Trust request needs of it before the phone
// is asked: a phone that trusts a pairing whose record cannot be stored keeps a pairing nobody
// holds. TypeError naming the field and its type for a udid that is no str or a device_id that
// is no int, the codec's ValueError for a udid that does not encode.
pybind11::object device_udid(const pybind11::object& device);

// The code of a LockdownError as text, or empty for a code that is no text or does not encode:
// none of the codes looked for.
std::string code_of(pybind11::error_already_set& e);

// make_certificates.
void register_certificates(pybind11::module_ m);
// _store, _file, load, save, forget.
void register_store(pybind11::module_ m);
// pair and its constants.
void register_trust(pybind11::module_ m);
// ensure, reset and the table of jobs.
void register_background(pybind11::module_ m);

}  // namespace qm::py_pairing
