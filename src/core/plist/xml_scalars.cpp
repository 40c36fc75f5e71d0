#include "core/plist/xml_scalars.hpp"

#include <cstdint>
#include <limits>

namespace qm::plist {
namespace {

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim_left(std::string_view t) {
    while (!t.empty() && xml_space(t.front())) t.remove_prefix(1);
    return t;
}
std::string_view trim_right(std::string_view t) {
    while (!t.empty() && xml_space(t.back())) t.remove_suffix(1);
    return t;
}

int digit_value(char c, unsigned base) {
    if (is_digit(c)) return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whole days from 1970-01-01 to a date of the proleptic Gregorian calendar (Howard Hinnant's
// days_from_civil).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

unsigned days_in_month(unsigned year, unsigned month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// The first and past the last second of the years with four digits.
constexpr double kFirstXmlDate = (days_from_civil(1000, 1, 1) - days_from_civil(2001, 1, 1)) * 86400.0;
constexpr double kPastLastXmlDate = (days_from_civil(10000, 1, 1) - days_from_civil(2001, 1, 1)) * 86400.0;

}  // namespace

// Decimal with an optional sign, or hexadecimal after "0x" at the very start (plistlib's test for
// it: no sign, no space before). libplist reads a leading 0 as octal and plistlib as decimal, so
// a decimal number may not have one.
std::optional<Value> xml_integer(std::string_view text) {
    std::string_view t = trim_right(text);
    unsigned base = 10;
    bool negative = false;
    if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        t.remove_prefix(2);
    } else {
        t = trim_left(t);
        if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
            negative = t[0] == '-';
            t.remove_prefix(1);
        }
        if (t.size() > 1 && t[0] == '0') return std::nullopt;
    }
    if (t.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    for (const char c : t) {
        const int d = digit_value(c, base);
        if (d < 0) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(d);
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return std::nullopt;
        magnitude = magnitude * base + digit;
    }
    if (!negative) return Value::make_unsigned(magnitude);
    if (magnitude > std::uint64_t{1} << 63) return std::nullopt;
    return Value::make_integer(static_cast<std::int64_t>(0 - magnitude));
}

// plistlib's pattern YYYY[-MM[-DD[Thh[:mm[:ss]]]]]Z in ASCII digits, and a date the calendar has.
// plistlib cannot make a date of a year alone or a year and month, and libplist reads those as
// 1970. Both ignore what follows the Z, but nothing writes anything there but space.
std::optional<double> xml_date(std::string_view text) {
    std::size_t at = 0;
    const auto number = [&](std::size_t digits, unsigned& out) {
        if (text.size() - at < digits) return false;
        out = 0;
        for (std::size_t k = 0; k < digits; ++k, ++at) {
            if (!is_digit(text[at])) return false;
            out = out * 10 + static_cast<unsigned>(text[at] - '0');
        }
        return true;
    };
    const auto next_is = [&](char c) {
        if (at >= text.size() || text[at] != c) return false;
        ++at;
        return true;
    };
    unsigned year, month, day, hour = 0, minute = 0, second = 0;
    if (!number(4, year) || !next_is('-') || !number(2, month) || !next_is('-') || !number(2, day)) return std::nullopt;
    if (next_is('T')) {
        if (!number(2, hour)) return std::nullopt;
        if (next_is(':')) {
            if (!number(2, minute)) return std::nullopt;
            if (next_is(':') && !number(2, second)) return std::nullopt;
        }
    }
    if (!next_is('Z') || !trim_left(text.substr(at)).empty()) return std::nullopt;
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        return std::nullopt;
    const std::int64_t days = days_from_civil(year, month, day) - days_from_civil(2001, 1, 1);
    return static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second);
}

// Decimal, with a fraction and an exponent or without, or inf, infinity or nan in any case, each
// with an optional sign. strtod reads hexadecimal too, and plistlib's float() underscores.
bool xml_real(std::string_view text) {
    std::string_view t = trim_right(trim_left(text));
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
    const auto named = [&](std::string_view word) {
        if (t.size() != word.size()) return false;
        for (std::size_t k = 0; k < t.size(); ++k)
            if ((t[k] | 0x20) != word[k]) return false;
        return true;
    };
    if (named("inf") || named("infinity") || named("nan")) return true;
    std::size_t at = 0;
    const auto run = [&] {
        const std::size_t from = at;
        while (at < t.size() && is_digit(t[at])) ++at;
        return at - from;
    };
    std::size_t digits = run();
    if (at < t.size() && t[at] == '.') {
        ++at;
        digits += run();
    }
    if (digits == 0) return false;
    if (at < t.size() && (t[at] == 'e' || t[at] == 'E')) {
        ++at;
        if (at < t.size() && (t[at] == '+' || t[at] == '-')) ++at;
        if (run() == 0) return false;
    }
    return at == t.size();
}

bool xml_date_writable(double seconds) { return seconds >= kFirstXmlDate && seconds < kPastLastXmlDate; }

}  // namespace qm::plist
