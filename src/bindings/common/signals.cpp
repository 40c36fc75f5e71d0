#include "bindings/common/signals.hpp"

namespace qm::py_signals {

bool SignalCheck::operator()() {
    if (!caught_ && PyErr_CheckSignals() < 0) caught_.emplace();  // takes the error out of the interpreter
    return caught_.has_value();
}

void SignalCheck::rethrow_caught() const {
    if (caught_) throw *caught_;
}

}  // namespace qm::py_signals
