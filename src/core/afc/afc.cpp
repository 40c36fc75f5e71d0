#include "core/afc/afc.hpp"

#include <optional>
#include <unordered_map>

#include "core/common/bytes.hpp"
#include "core/common/errors.hpp"

namespace qm::afc {

namespace {

// Calls `visit` with each piece of `body` between zero bytes, in order, empty ones included (a
// body ending in a zero byte has an empty last piece).
template <typename Visit>
void for_each_piece(std::string_view body, Visit&& visit) {
    for (std::size_t start = 0;;) {
        const std::size_t zero = body.find('\0', start);
        if (zero == std::string_view::npos) {
            visit(body.substr(start));
            return;
        }
        visit(body.substr(start, zero - start));
        start = zero + 1;
    }
}

// The UTF-8 sequence that starts at `at` with a byte of 0x80 or more: its length when it is
// valid; otherwise the longest start of it that a valid sequence could have (at least its first
// byte), which the interpreter replaces as one. The ranges of the second byte rule out overlong
// forms, surrogates and values beyond U+10FFFF.
struct Sequence {
    std::size_t length;
    bool valid;
};
Sequence sequence_at(std::string_view s, std::size_t at) {
    const auto lead = static_cast<unsigned char>(s[at]);
    std::size_t expected = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        expected = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        expected = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        expected = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {1, false};
    }
    std::size_t n = 1;
    for (; n < expected && at + n < s.size(); ++n) {
        const auto b = static_cast<unsigned char>(s[at + n]);
        if (b < low || b > high) break;
        low = 0x80;
        high = 0xBF;
    }
    return {n, n == expected};
}

// `utf8` decoded as the interpreter decodes it with errors="replace", appended as UTF-8.
void append_replacing(std::string& out, std::string_view utf8) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    for (std::size_t i = 0; i < utf8.size();) {
        if (static_cast<unsigned char>(utf8[i]) < 0x80) {
            out.push_back(utf8[i++]);
            continue;
        }
        const Sequence seq = sequence_at(utf8, i);
        if (seq.valid) out.append(utf8.substr(i, seq.length));
        else out.append(kReplacement);
        i += seq.length;
    }
}

}  // namespace

std::string encode_request(std::uint64_t op, std::uint64_t packet, std::string_view data) {
    const std::uint64_t length = kHeaderSize + data.size();
    std::string out;
    out.reserve(static_cast<std::size_t>(length));
    out.append(kMagic);
    bytes::append_le(out, length);  // whole length
    bytes::append_le(out, length);  // header length: a request carries no payload
    bytes::append_le(out, packet);
    bytes::append_le(out, op);
    out.append(data);
    return out;
}

ReplyHeader decode_reply_header(std::string_view header) {
    if (header.size() != kHeaderSize || header.substr(0, kMagic.size()) != kMagic)
        throw ProtocolError(kUnexpectedReply);
    const auto* p = reinterpret_cast<const unsigned char*>(header.data());
    ReplyHeader h;
    h.whole_length = bytes::read_le<std::uint64_t>(p + 8);
    h.header_length = bytes::read_le<std::uint64_t>(p + 16);
    h.packet = bytes::read_le<std::uint64_t>(p + 24);
    h.op = bytes::read_le<std::uint64_t>(p + 32);
    if (h.whole_length < kHeaderSize || h.body_length() > kMaxBody) throw ProtocolError(kUnexpectedReply);
    return h;
}

std::uint64_t leading_u64(std::string_view body) {
    if (body.size() < 8) throw ShortField();
    return bytes::read_le<std::uint64_t>(reinterpret_cast<const unsigned char*>(body.data()));
}

std::optional<std::uint64_t> refusal(std::uint64_t op, std::string_view body) {
    if (op != kOpStatus) return std::nullopt;
    const std::uint64_t status = leading_u64(body);
    if (status == 0) return std::nullopt;
    return status;
}

std::string open_data(std::uint64_t mode, std::string_view encoded_path) {
    std::string out;
    out.reserve(8 + encoded_path.size());
    bytes::append_le(out, mode);
    out.append(encoded_path);
    return out;
}

std::string read_data(std::uint64_t handle, std::uint64_t count) {
    std::string out;
    bytes::append_le(out, handle);
    bytes::append_le(out, count);
    return out;
}

std::string close_data(std::uint64_t handle) {
    std::string out;
    bytes::append_le(out, handle);
    return out;
}

std::vector<std::string_view> entry_names(std::string_view body) {
    std::vector<std::string_view> names;
    for_each_piece(body, [&](std::string_view piece) {
        if (!piece.empty() && piece != "." && piece != "..") names.push_back(piece);
    });
    return names;
}

std::vector<InfoEntry> file_info(std::string_view body) {
    std::vector<InfoEntry> entries;
    // Keys are told apart as decoded: bytes that differ can decode to one text.
    std::unordered_map<std::string, std::size_t> entry_of;
    std::string decoded;
    std::optional<std::string_view> key;
    for_each_piece(body, [&](std::string_view piece) {
        if (!key) {
            key = piece;
            return;
        }
        decoded.clear();
        append_replacing(decoded, *key);
        const auto [found, fresh] = entry_of.try_emplace(decoded, entries.size());
        if (fresh) entries.push_back({*key, piece});
        else entries[found->second].value = piece;
        key.reset();
    });
    return entries;
}

}  // namespace qm::afc
