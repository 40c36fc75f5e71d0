#pragma once
// The parts of quillmarsh.ios.lockdown, each binding its own types and functions into the
// module.
#include <pybind11/pybind11.h>

#include <string>

#include "bindings/common/module.hpp"

namespace qm::py_lockdown {

inline constexpr py_module::ThisModule this_module{"quillmarsh.ios.lockdown"};

// How errors name a value of the pairing record: record["HostID"].
inline std::string record_field(const char* key) { return std::string("record[\"") + key + "\"]"; }

// The TLS stream, tls_wrap, and the helpers for the interpreter's own ssl contexts.
void register_tls_stream(pybind11::module_ m);
// LockdownError, HandshakeFailed and the Lockdown client.
void register_client(pybind11::module_ m);

}  // namespace qm::py_lockdown
