#pragma once
// A module's own attributes, looked up on every use as Python code looks up a global: a test
// or a host that replaces one (recv_exact, an exception class) is heard at once.
#include <pybind11/pybind11.h>

namespace qm::py_module {

class ThisModule {
public:
    // `name`: the module's full dotted name, "quillmarsh.ios.lockdown".
    explicit constexpr ThisModule(const char* name) : name_(name) {}

    // From the interpreter's table of imported modules, so no import runs once it is loaded.
    pybind11::module_ get() const { return pybind11::module_::import(name_); }
    pybind11::object global(const char* attr) const { return get().attr(attr); }
    const char* name() const { return name_; }

private:
    const char* name_;
};

}  // namespace qm::py_module
