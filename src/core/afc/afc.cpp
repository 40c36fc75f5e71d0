#include "core/afc/afc.hpp"

#include "core/common/bytes.hpp"
#include "core/common/errors.hpp"

namespace qm::afc {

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

std::vector<std::string_view> split_at_zero(std::string_view body) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t zero = body.find('\0', start);
        if (zero == std::string_view::npos) {
            pieces.push_back(body.substr(start));
            return pieces;
        }
        pieces.push_back(body.substr(start, zero - start));
        start = zero + 1;
    }
}

bool is_entry_name(std::string_view piece) { return !piece.empty() && piece != "." && piece != ".."; }

std::vector<std::pair<std::string_view, std::string_view>> info_pairs(std::string_view body) {
    const auto pieces = split_at_zero(body);
    std::vector<std::pair<std::string_view, std::string_view>> out;
    out.reserve(pieces.size() / 2);
    for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) out.emplace_back(pieces[i], pieces[i + 1]);
    return out;
}

}  // namespace qm::afc
