#pragma once
// The texts of XML integers, reals and dates. libplist reads an integer as strtoull does in base
// 0, a real as strtod does and a date field by field, and takes whatever it stops at for the
// value: "12abc" is 12, garbage is 0 or 1970, 2^64 is 2^64-1, Feb 30 is Mar 1. plistlib refuses
// all of those, so `check_xml` lets through only the texts that both read alike.
#include <optional>
#include <string_view>

#include "core/plist/value.hpp"

namespace qm::plist {

// The texts of XML integers, reals and dates that libplist and Python's plistlib both read, and
// read alike, with the value they read; nothing for any other. Integers lie in -2^63 ... 2^64-1,
// dates are whole seconds. A real's value is libplist's to read.
std::optional<Value> xml_integer(std::string_view text);
std::optional<double> xml_date(std::string_view text);
bool xml_real(std::string_view text);

// Whether a date (seconds since 2001) lies in the years 1000 to 9999. libplist writes a date's
// year as it is, "999-12-31", and neither plistlib nor `xml_date` reads a year of other than
// four digits.
bool xml_date_writable(double seconds);

}  // namespace qm::plist
