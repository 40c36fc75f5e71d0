/*
 * Converts between Python objects and plist::Value trees, recursing through the containers in both
 * directions. dumps goes from Python through to_value to XML; loads parses bytes into a tree, from
 * which from_value builds the Python objects. Dates cross as seconds from 2001-01-01 UTC, held in
 * a double, and both directions use the shared objects in types(). Only the parse runs with the
 * interpreter's lock released.
 */
#include "bindings/common/plist_py.hpp"

#include <cmath>
#include <cstdint>
#include <string>

#include "bindings/common/convert.hpp"
#include "bindings/common/text.hpp"

namespace qm::py_plist {
namespace {

constexpr long long kMicrosPerSecond = 1000000;

struct DateTypes {
    py::object datetime, timedelta, timezone_utc, epoch, uid;
};

// Imported once per module; the objects live as long as the interpreter.
const DateTypes& types() {
    // The pointer is never deleted, so no destructor drops these references after the interpreter
    // has finished.
    static const DateTypes* t = [] {
        auto dt = py::module_::import("datetime");
        auto* d = new DateTypes{dt.attr("datetime"), dt.attr("timedelta"), dt.attr("timezone").attr("utc"), py::none(),
                                py::module_::import("plistlib").attr("UID")};
        // Carries no time zone, so date_object returns datetimes without one too, to be read as
        // UTC.
        d->epoch = d->datetime(2001, 1, 1);
        return d;
    }();
    return *t;
}

// An aware datetime is moved to UTC and stripped of its zone, because Python refuses to subtract a
// naive datetime from an aware one or the reverse. A naive one is measured as it stands, as if it
// were in UTC.
double date_seconds(py::handle dt) {
    const auto& t = types();
    py::object naive = py::reinterpret_borrow<py::object>(dt);
    if (!dt.attr("tzinfo").is_none())
        naive = dt.attr("astimezone")(t.timezone_utc).attr("replace")(py::arg("tzinfo") = py::none());
    py::object delta = naive - t.epoch;
    // A timedelta keeps seconds and microseconds non-negative and puts the sign in days. One
    // second before the epoch is days -1 and seconds 86399, which gives (-86400 + 86399) * 10^6 =
    // -1000000 microseconds, so -1.0.
    const long long days = delta.attr("days").cast<long long>();
    const long long secs = delta.attr("seconds").cast<long long>();
    const long long micros = delta.attr("microseconds").cast<long long>();
    return static_cast<double>((days * 86400 + secs) * kMicrosPerSecond + micros) /
           static_cast<double>(kMicrosPerSecond);
}

// Whole microseconds in `seconds`, rounded half to even as datetime.timedelta rounds, from the
// double's exact binary value m / 2^k: scaling by 1e6 in floating point first would round
// twice, and after about 2100 the first rounding alone can move the result by one.
long long exact_micros(double seconds) {
    // For 1.5 the fraction is 0.75 and the exponent 1, so m is 0.75 * 2^53 and k is 52. The
    // product shifted right by 51 gives 3000000 halves with nothing below, hence 1500000
    // microseconds. Zero gives m = 0 and comes out as 0.
    int exponent = 0;
    const double fraction = std::frexp(std::fabs(seconds), &exponent);    // in [0.5, 1)
    const auto m = static_cast<std::uint64_t>(std::ldexp(fraction, 53));  // exact: m < 2^53
    const int k = 53 - exponent;  // |seconds| = m / 2^k; k >= 13 for any date datetime holds
    // m * 10^6 < 2^73, kept as hi * 2^64 + lo.
    const std::uint64_t low_part = (m & 0xFFFFFFFFu) * kMicrosPerSecond;
    // Multiplying the two 32-bit parts separately keeps each product within 64 bits: the low one
    // stays under 2^52 and the high one under 2^41.
    const std::uint64_t high_part = (m >> 32) * kMicrosPerSecond;
    const std::uint64_t lo = low_part + (high_part << 32);
    // The unsigned sum wraps on overflow, and a result smaller than one of its terms is the sign
    // of a carry into hi.
    const std::uint64_t hi = (high_part >> 32) + (lo < low_part ? 1 : 0);
    // Halves: the product shifted by k - 1, and whether any bit below that is set.
    std::uint64_t halves = 0;
    bool below = false;
    // date_object caps |seconds| at 9e11, which is below 2^40, so shift is at least 12 here. A
    // shift of 0 would make hi << 64 in the last branch undefined; the separate branches likewise
    // keep each shift count below 64.
    const int shift = k - 1;
    if (shift >= 128) {
        below = m != 0;
    } else if (shift >= 64) {
        halves = hi >> (shift - 64);
        below = lo != 0 || (hi & ((std::uint64_t{1} << (shift - 64)) - 1)) != 0;
    } else {
        halves = (hi << (64 - shift)) | (lo >> shift);
        below = (lo & ((std::uint64_t{1} << shift) - 1)) != 0;
    }
    std::uint64_t whole = halves >> 1;
    // An odd number of halves is at least half a microsecond over. 0.0078125 s is 7812.5
    // microseconds, an exact tie on an even number, and stays 7812; 0.0234375 s is 23437.5, a tie
    // on an odd one, and becomes 23438.
    if ((halves & 1) && (below || (whole & 1))) ++whole;
    const auto micros = static_cast<long long>(whole);
    return seconds < 0 ? -micros : micros;
}

py::object date_object(double seconds) {
    const auto& t = types();
    // Has to precede the range test: a NaN compares false with everything, so it would pass that
    // test and reach exact_micros.
    if (!std::isfinite(seconds)) throw py::value_error("property list date is not a finite number");
    // datetime's range is about 3e17 microseconds either side; beyond that it overflows.
    if (std::fabs(seconds) > 9e11) throw py::value_error("property list date out of range");
    return t.epoch + t.timedelta(py::arg("microseconds") = exact_micros(seconds));
}

// `depth` counts the containers around `obj`, so that a list holding itself ends in an error.
plist::Value value_of(py::handle obj, std::size_t depth) {
    using plist::Value;
    const auto& t = types();
    // Python's bool is a subclass of int, so tested after int, True would be stored as the integer
    // 1.
    if (py::isinstance<py::bool_>(obj)) return Value::make_bool(obj.cast<bool>());
    if (py::isinstance<py::int_>(obj)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
        // -1 is also a legitimate value, so only a pending error tells a failure from it.
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow == 0) return Value::make_integer(v);
        // Second try for values above the signed range: 2**63 fits the unsigned type and is kept,
        // while 2**64 sets an error, which is replaced below by a message that gives the whole
        // allowed range.
        const unsigned long long u = overflow > 0 ? PyLong_AsUnsignedLongLong(obj.ptr()) : 0;
        if (overflow < 0 || PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_SetString(PyExc_OverflowError, "integer does not fit in a property list (-2**63 to 2**64-1)");
            throw py::error_already_set();
        }
        return Value::make_unsigned(u);
    }
    if (py::isinstance<py::float_>(obj)) return Value::make_real(obj.cast<double>());
    if (py::isinstance<py::str>(obj)) return Value::make_string(std::string(py_convert::utf8(obj)));
    if (py::isinstance<py::bytes>(obj) || py::isinstance<py::bytearray>(obj) || py::isinstance<py::memoryview>(obj)) {
        return Value::make_data(py::bytes(py::reinterpret_borrow<py::object>(obj)).cast<std::string>());
    }
    if (py::isinstance(obj, t.datetime)) return Value::make_date(date_seconds(obj));
    if (py::isinstance(obj, t.uid)) {
        const long long u = PyLong_AsLongLong(obj.attr("data").ptr());
        if (u == -1 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();
            // libplist writes a UID's integer as signed 64 bits.
            PyErr_SetString(PyExc_OverflowError, "UID does not fit in a property list (0 to 2**63-1)");
            throw py::error_already_set();
        }
        if (u < 0) throw py::value_error("UID cannot be negative");
        return Value::make_uid(static_cast<std::uint64_t>(u));
    }
    const bool dict = py::isinstance<py::dict>(obj);
    const bool array = py::isinstance<py::list>(obj) || py::isinstance<py::tuple>(obj);
    // to_value starts at depth 1, so exactly kMaxDepth nested containers are accepted. Scalars
    // have returned by now and do not count as a level.
    if ((dict || array) && depth > plist::kMaxDepth)
        throw py::value_error("a property list cannot nest deeper than " + std::to_string(plist::kMaxDepth) +
                              " levels, nor hold itself");
    if (dict) {
        Value out = Value::make_dict();
        for (auto item : py::reinterpret_borrow<py::dict>(obj)) {
            if (!py::isinstance<py::str>(item.first)) throw py::type_error("property list keys must be str");
            // keys and items run in parallel: from_value pairs keys[i] with items[i], so each key
            // needs exactly one item pushed in the same turn.
            out.keys.emplace_back(py_convert::utf8(item.first));
            out.items.push_back(value_of(item.second, depth + 1));
        }
        return out;
    }
    if (array) {
        Value out = Value::make_array();
        for (auto item : obj) out.items.push_back(value_of(item, depth + 1));
        return out;
    }
    throw py::type_error("unsupported type for a property list: " + py_convert::type_name(obj));
}

}  // namespace

plist::Value to_value(py::handle obj) { return value_of(obj, 1); }

py::object from_value(const plist::Value& v) {
    using Kind = plist::Value::Kind;
    switch (v.kind) {
        case Kind::Bool: return py::bool_(v.boolean);
        case Kind::Integer:
            // Read as unsigned when the flag is set, so that a value from 2**63 up does not come
            // back negative.
            return v.above_int64 ? py::int_(static_cast<std::uint64_t>(v.integer)) : py::int_(v.integer);
        case Kind::Real: return py::float_(v.real);
        case Kind::String: return py_text::decode_replacing(v.bytes);
        case Kind::Data: return py::bytes(v.bytes);
        case Kind::Date: return date_object(v.real);
        case Kind::Uid: return types().uid(static_cast<std::uint64_t>(v.integer));
        case Kind::Array: {
            py::list out;
            for (const auto& item : v.items) out.append(from_value(item));
            return std::move(out);
        }
        case Kind::Dict: {
            py::dict out;
            for (std::size_t i = 0; i < v.keys.size(); ++i)
                out[py_text::decode_replacing(v.keys[i])] = from_value(v.items[i]);
            return std::move(out);
        }
    }
    // Reached by a kind that none of the cases handles, which comes back as None.
    return py::none();
}

py::object loads(py::handle data, const plist::Limits& limits) {
    // info holds the buffer export until the function returns, so bytes still points at live
    // memory while the lock is released. Its size counts elements, hence the multiplication by
    // itemsize.
    py::buffer_info info = py::reinterpret_borrow<py::buffer>(data).request();
    std::string_view bytes(static_cast<const char*>(info.ptr), static_cast<std::size_t>(info.size * info.itemsize));
    plist::Value v;
    {
        // The inner block takes the lock back at its end, even when parse throws, before
        // from_value creates Python objects.
        py::gil_scoped_release unlocked;
        v = plist::parse(bytes, limits);
    }
    return from_value(v);
}

py::bytes dumps(py::handle obj) { return py::bytes(plist::to_xml(to_value(obj))); }

}  // namespace qm::py_plist
