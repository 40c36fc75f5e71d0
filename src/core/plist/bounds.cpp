#include "core/plist/bounds.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "core/common/bytes.hpp"
#include "core/common/errors.hpp"
#include "core/plist/xml_scalars.hpp"

namespace qm::plist {
namespace {

// A binary list ends in a trailer of 32 bytes: the widths of offsets and references, the
// number of objects, the top object and where the offset table starts.
constexpr std::size_t kTrailer = 32;

[[noreturn]] void fail(const char* what) { throw PlistError(what); }

// Walks a binary list the way libplist will expand it (shared objects once per reference),
// without recursion, and stops at the first bound that is crossed. The walk's work is bounded
// by the expansion it allows.
class BinaryBounds {
public:
    BinaryBounds(std::string_view data, const Limits& limits)
        : d_(data),
          max_depth_(limits.max_depth),
          max_nodes_(limits.nodes_allowed(data.size())),
          max_payload_(limits.payload_allowed(data.size())) {}

    void check() {
        if (d_.size() < kBinaryMagic.size() + 1 + 1 + kTrailer) fail("binary property list too short");
        const auto* t = at(d_.size() - kTrailer);
        offset_size_ = t[6];
        ref_size_ = t[7];
        objects_ = bytes::read_be<std::uint64_t>(t + 8);
        const auto top = bytes::read_be<std::uint64_t>(t + 16);
        table_ = bytes::read_be<std::uint64_t>(t + 24);
        const std::uint64_t end = d_.size() - kTrailer;
        if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8)
            fail("binary property list with a bad trailer");
        if (objects_ == 0 || top >= objects_ || table_ < kBinaryMagic.size() || table_ > end ||
            (end - table_) / offset_size_ < objects_)
            fail("binary property list with a bad offset table");

        std::vector<std::pair<std::uint64_t, std::size_t>> stack{{top, 1}};
        std::size_t nodes = 0, payload = 0;
        while (!stack.empty()) {
            const auto [index, depth] = stack.back();
            stack.pop_back();
            if (++nodes > max_nodes_) fail("property list expands to too many objects");
            std::uint64_t pos = object_offset(index);
            const unsigned marker = *at(pos);
            const unsigned high = marker >> 4, low = marker & 0x0F;
            ++pos;
            switch (high) {
                case 0x0:
                    if (marker != 0x00 && marker != 0x08 && marker != 0x09 && marker != 0x0F)
                        fail("binary property list with an unknown object");
                    break;
                case 0x1:
                case 0x2:
                    if (low > 4) fail("binary property list with an oversized number");
                    span(pos, std::uint64_t{1} << low);
                    // libplist keeps only the low 64 bits of a 16-byte integer; plistlib reads all
                    // 128, signed, and writes 2^63 ... 2^64-1 this way, with zeros above.
                    if (high == 0x1 && low == 4 && read_n(pos, 8) != 0)
                        fail("binary property list with an integer beyond 64 bits");
                    break;
                case 0x3:
                    if (marker != 0x33) fail("binary property list with an unknown object");
                    span(pos, 8);
                    break;
                case 0x4:
                case 0x5:
                case 0x6:
                case 0x7: {
                    std::uint64_t n = count(low, pos);
                    if (high == 0x6) {
                        if (n > table_) fail("binary property list with an object past its end");
                        n *= 2;
                    }
                    span(pos, n);
                    if (n > max_payload_ || (payload += n) > max_payload_)
                        fail("property list expands to too many bytes");
                    if (high == 0x5) check_ascii(pos, n);
                    if (high == 0x6) check_utf16(pos, n);
                    break;
                }
                case 0x8: span(pos, low + 1u); break;
                case 0xA:
                case 0xC:
                case 0xD: {
                    if (depth > max_depth_) fail("property list nested too deeply");
                    std::uint64_t n = count(low, pos);
                    const std::uint64_t refs = high == 0xD ? 2 * n : n;
                    if (n > end || refs > (end - pos) / ref_size_)
                        fail("binary property list with a container past its end");
                    // Each reference is one more object to come: refused before any is stacked.
                    if (refs > max_nodes_ - nodes - stack.size()) fail("property list expands to too many objects");
                    for (std::uint64_t i = 0; i < refs; ++i)
                        stack.emplace_back(read_n(pos + i * ref_size_, ref_size_), depth + 1);
                    break;
                }
                default: fail("binary property list with an unknown object");
            }
        }
    }

private:
    const unsigned char* at(std::uint64_t pos) const { return reinterpret_cast<const unsigned char*>(d_.data()) + pos; }
    // Object bytes lie between the magic and the offset table.
    void span(std::uint64_t pos, std::uint64_t n) const {
        if (pos > table_ || n > table_ - pos) fail("binary property list with an object past its end");
    }
    std::uint64_t read_n(std::uint64_t pos, unsigned width) const {
        std::uint64_t v = 0;
        for (unsigned i = 0; i < width; ++i) v = (v << 8) | *at(pos + i);
        return v;
    }
    std::uint64_t object_offset(std::uint64_t index) const {
        if (index >= objects_) fail("binary property list with a bad object reference");
        const std::uint64_t off = read_n(table_ + index * offset_size_, offset_size_);
        if (off < kBinaryMagic.size() || off >= table_) fail("binary property list with a bad offset");
        return off;
    }
    // A length nibble, or 0xF and an integer object that follows with the real count.
    std::uint64_t count(unsigned low, std::uint64_t& pos) const {
        if (low != 0x0F) return low;
        span(pos, 1);
        const unsigned m = *at(pos);
        if ((m >> 4) != 0x1 || (m & 0x0F) > 3) fail("binary property list with a bad length");
        const unsigned width = 1u << (m & 0x0F);
        span(pos + 1, width);
        const std::uint64_t n = read_n(pos + 1, width);
        pos += 1 + width;
        return n;
    }
    // libplist measures an ASCII text with strlen, so a NUL would cut it short; in a key it
    // would not be seen at all.
    void check_ascii(std::uint64_t pos, std::uint64_t n) const {
        if (std::memchr(at(pos), 0, n)) fail("property list text holds a NUL character");
    }
    // A UTF-16 key holding a NUL trips an assertion inside libplist (its length and strlen
    // disagree), and a lone surrogate silently drops characters from the text.
    void check_utf16(std::uint64_t pos, std::uint64_t n) const {
        for (std::uint64_t i = 0; i < n; i += 2) {
            const auto unit = static_cast<unsigned>(read_n(pos + i, 2));
            if (unit == 0) fail("property list text holds a NUL character");
            if (unit >= 0xDC00 && unit <= 0xDFFF) fail("property list text is not valid UTF-16");
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                i += 2;
                const unsigned low = i < n ? static_cast<unsigned>(read_n(pos + i, 2)) : 0;
                if (low < 0xDC00 || low > 0xDFFF) fail("property list text is not valid UTF-16");
            }
        }
    }

    std::string_view d_;
    std::size_t max_depth_, max_nodes_, max_payload_;
    unsigned offset_size_ = 0, ref_size_ = 0;
    std::uint64_t objects_ = 0, table_ = 0;
};

// XML cannot share objects, so what needs a bound is nesting, and the number of objects only
// where the ceiling for them is below what the text could hold. One pass over the markup finds
// the tags as libplist does: comments, CDATA sections and processing instructions hide what
// they hold, and a double-quoted value inside a tag may hold '>'. A '<' inside a tag or a
// declaration, which a reader could take either way, is refused rather than guessed at, and so
// is a tag left open, a closing tag that does not match, and any NUL byte (XML allows none;
// libplist would keep it in a text or cut a key at it).
class XmlBounds {
public:
    XmlBounds(std::string_view xml, const Limits& limits, std::vector<Value>* scalars)
        : x_(xml), max_depth_(limits.max_depth), max_elements_(limits.nodes_allowed(xml.size())), scalars_(scalars) {}

    void check() {
        if (x_.find('\0') != std::string_view::npos) fail("property list holds a NUL character");
        std::vector<bool> open_is_dict;
        std::size_t elements = 0;  // every object and key has one, as do <plist> and unknown ones
        for (std::size_t i = x_.find('<'); i != std::string_view::npos; i = x_.find('<', i)) {
            const std::string_view rest = x_.substr(i);
            if (starts(rest, "<!--")) {
                i = past(i + 4, "-->");
            } else if (starts(rest, "<![CDATA[")) {
                i = past(i + 9, "]]>");
            } else if (starts(rest, "<?")) {
                i = past(i + 2, "?>");
            } else if (starts(rest, "<!")) {
                i = tag_end(i + 2, true) + 1;
            } else {
                const bool closing = starts(rest, "</");
                const std::size_t name_at = i + (closing ? 2 : 1);
                const std::size_t end = tag_end(name_at, false);
                const std::string_view name =
                    x_.substr(name_at, std::min(x_.find_first_of(" \t\r\n/>", name_at), end) - name_at);
                if (!closing && ++elements > max_elements_) fail("property list holds too many objects");
                if (closing) {
                    const bool dict = name == "dict";
                    if ((dict || name == "array") && !open_is_dict.empty()) {
                        if (open_is_dict.back() != dict) fail("property list with a closing tag that does not match");
                        open_is_dict.pop_back();
                    }
                } else if (name == "integer" || name == "real" || name == "date") {
                    i = scalar(name, end);
                    continue;
                } else if (starts(name, "dict") || starts(name, "array")) {
                    // A name that merely begins like a container's counts as one: counting too
                    // many can only refuse a list, counting too few could let one through.
                    if (open_is_dict.size() >= max_depth_) fail("property list nested too deeply");
                    if (x_[end - 1] != '/') open_is_dict.push_back(starts(name, "dict"));
                }
                i = end + 1;
            }
        }
    }

private:
    static bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
    // The text of the integer, real or date whose start tag ends at `end`, checked; where to go
    // on. The text must run straight to its closing tag: no writer puts a comment or a section
    // inside a number, and a reference libplist leaves as it stands ("&#49;" is 0 to it, 1 to
    // plistlib).
    std::size_t scalar(std::string_view name, std::size_t end) {
        if (x_[end - 1] == '/') {
            check_scalar(name, {});
            return end + 1;
        }
        const std::size_t close = x_.find('<', end + 1);
        std::size_t after = close;
        if (close != std::string_view::npos && starts(x_.substr(close), "</") && starts(x_.substr(close + 2), name)) {
            after = x_.find_first_not_of(" \t\r\n", close + 2 + name.size());
        }
        if (after >= x_.size() || x_[after] != '>')
            fail("property list with an integer, real or date that is not plain text");
        check_scalar(name, x_.substr(end + 1, close - end - 1));
        return close;
    }
    void check_scalar(std::string_view name, std::string_view text) {
        if (name == "real") {
            if (!xml_real(text)) fail("property list holds a real number that cannot be decoded");
        } else if (name == "integer") {
            const std::optional<Value> v = xml_integer(text);
            if (!v) fail("property list holds an integer that cannot be decoded");
            if (scalars_) scalars_->push_back(*v);
        } else {
            const std::optional<double> seconds = xml_date(text);
            if (!seconds) fail("property list holds a date that cannot be decoded");
            if (scalars_) scalars_->push_back(Value::make_date(*seconds));
        }
    }
    // Just past the first `terminator` at or after `from`.
    std::size_t past(std::size_t from, std::string_view terminator) const {
        const std::size_t at = x_.find(terminator, from);
        if (at == std::string_view::npos) fail("property list with a comment or section left open");
        return at + terminator.size();
    }
    // The '>' that ends a tag or declaration whose contents start at `from`.
    std::size_t tag_end(std::size_t from, bool declaration) const {
        bool quoted = false;
        for (std::size_t j = from; j < x_.size(); ++j) {
            const char c = x_[j];
            if (c == '"') quoted = !quoted;
            else if (c == '<') fail("property list with a '<' inside a tag");
            else if (c == '>' && !quoted) return j;
            else if (c == '[' && declaration && !quoted) fail("property list with an internal document type subset");
        }
        fail("property list with a tag left open");
    }

    std::string_view x_;
    std::size_t max_depth_, max_elements_;
    std::vector<Value>* scalars_;
};

}  // namespace

void check_binary(std::string_view data, const Limits& limits) { BinaryBounds(data, limits).check(); }

void check_xml(std::string_view xml, const Limits& limits, std::vector<Value>* scalars) {
    XmlBounds(xml, limits, scalars).check();
}

}  // namespace qm::plist
