#pragma once
// Error kinds of the plain C++ core. Each binding maps them onto the Python exceptions its
// interface names, in one place (bindings/common/errors.cpp).
#include <stdexcept>
#include <string>

namespace qm {

// Bytes that are not a valid property list, or one past the bounds for outside input.
struct PlistError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A value that cannot be put into a property list (a text holding a NUL, an integer
// outside 64 bits, a date beyond what the format stores).
struct PlistValueError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// A peer that answered with bytes which break its own protocol.
struct ProtocolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace qm
