// ensure and reset: the askings run in the background, one job per phone in a table the
// module lock guards.
#include <string>
#include <string_view>

#include "bindings/common/arguments.hpp"
#include "bindings/pairing/register.hpp"
#include "core/pairing/states.hpp"

namespace py = pybind11;

namespace qm::py_pairing {

namespace {

// Holds the module lock (a threading.Lock) for a scope.
class Held {
public:
    // Blocks until the lock is free. A threading.Lock is not reentrant, so code inside such a
    // scope must not create a second Held on it.
    explicit Held(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
    ~Held() {
        // An exception leaving a destructor would end the process, so it is caught here.
        try {
            lock_.attr("release")();
        } catch (py::error_already_set&) {
            // Only a lock released behind this scope's back refuses; nothing is left to undo.
        }
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    py::object lock_;
};

// The body of a job's thread: one Trust request, whose every outcome becomes a state, a log
// line and, for the outcomes that matter to the application, an event note.
void run(py::dict job, py::object device, py::object report) {
    py::object note = py::module_::import("quillmarsh.host.events").attr("once_per_run");
    py::object log = py::module_::import("quillmarsh.host.support").attr("log");
    note("trust_asked");
    try {
        global("pair")(device, py::arg("report") = report, py::arg("stop") = job["stop"]);
        job["state"] = text(pairing::kDone);
        log.attr("info")("iPhone: trusted this computer (Lumenhatch's own pairing)");
        note("trust_done");
    } catch (py::error_already_set& e) {
        if (e.matches(global("LockdownError"))) {
            const std::string_view state = pairing::state_after(code_of(e));
            job["state"] = text(state);
            if (state == pairing::kDenied) note("trust_denied");
            log.attr("info")("iPhone: pairing ended: %s", e.value().attr("code"));
        } else if (e.matches(PyExc_Exception)) {
            job["state"] = text(pairing::kFailed);
            py::str message = py::str(e.value());
            log.attr("info")("iPhone: pairing failed: %s: %s", e.type().attr("__name__"),
                             message[py::slice(0, 200, 1)]);
        } else {
            throw;
        }
    }
    job["at"] = monotonic();
}

py::object ensure(const py::object& device) {
    // A device the asking could not use fails here rather than on the job's thread.
    const py::object udid = device_udid(device);
    py::dict job;
    {
        Held held(global("_lock"));
        py::dict jobs = global("_jobs");
        py::object existing = jobs.attr("get")(udid);
        if (!existing.is_none()) {
            py::object state = existing["state"];
            const double age = monotonic() - existing["at"].cast<double>();
            const double retry_after = global("RETRY_AFTER").cast<double>();
            switch (pairing::on_ensure(state.cast<std::string>(), age, retry_after)) {
                case pairing::OnEnsure::Answer: return state;
                case pairing::OnEnsure::AskIfRecordIsGone:
                    if (!global("load")(udid).is_none()) return state;
                    break;
                case pairing::OnEnsure::AskAgain: break;
            }
        }
        job["state"] = text(pairing::kAsking);
        job["at"] = monotonic();
        job["stop"] = global("threading").attr("Event")();
        jobs[udid] = job;
    }
    py::object report = py::cpp_function([job](py::object state) { job["state"] = state; }, py::arg("state"));
    py::object body = py::cpp_function([job, device, report]() { run(job, device, report); });
    global("threading")
        .attr("Thread")(py::arg("target") = body, py::arg("name") = "pairing", py::arg("daemon") = true)
        .attr("start")();
    return text(pairing::kAsking);
}

void reset() {
    Held held(global("_lock"));
    py::dict jobs = global("_jobs");
    // The events are set before the table is cleared, since the table is the way to reach them.
    // The threads are only signalled, not waited for.
    for (auto item : jobs) item.second["stop"].attr("set")();
    jobs.attr("clear")();
}

}  // namespace

void register_background(py::module_ m) {
    m.attr("_lock") = py::module_::import("threading").attr("Lock")();
    m.attr("_jobs") = py::dict();
    m.attr("RETRY_AFTER") = pairing::kRetryAfter;
    py_arguments::def(
        m, "ensure", {"device"}, &ensure,
        "ensure(device)\n"
        "\n"
        "The state of asking the phone to trust this computer: \"asking\", \"locked\", \"denied\", \"failed\"\n"
        "or \"done\". Starts an asking in the background when none is under way, when the last one\n"
        "failed more than RETRY_AFTER seconds ago, or when a finished one's record no longer loads;\n"
        "a phone that was refused is not asked again until reset. Never waits for the phone. Raises\n"
        "what pair raises for a device it cannot use.");
    py_arguments::def(m, "reset", &reset,
                      "reset()\n\nStop every asking and forget them all, so that the next ensure asks afresh.");
}

}  // namespace qm::py_pairing
