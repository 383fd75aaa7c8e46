/*
 * Reads and writes an optional attachment, either strictly, passing on every codec error, or
 * leniently, turning a value that does not fit into none.
 */
#include "zolt_client/message/attachment.hpp"

namespace zolt_client {

jsonrec::Result<Attachment> Attachment::from_content(const jsonrec::Content& c) {
    return jsonrec::from_content<Attachment>(c);
}

jsonrec::Result<std::optional<Attachment>> Attachment::read_strict_option(jsonrec::Source& s) {
    std::optional<Attachment> out;
    if (auto r = jsonrec::Codec<std::optional<Attachment>>::read(s, out); !r) return std::unexpected(r.error());
    return out;
}

jsonrec::Result<std::optional<Attachment>> Attachment::deserialize_option(jsonrec::Source& s) {
    // Taking the whole value first moves the source past it even if it is no attachment; only a
    // failure to take it is an error.
    auto whole = s.take_value();
    if (!whole) return std::unexpected(std::move(whole.error()));
    if (whole->is_null()) return std::optional<Attachment>{};
    auto att = jsonrec::from_value<Attachment>(*whole);
    if (!att) return std::optional<Attachment>{};
    return std::optional<Attachment>{std::move(*att)};
}

void Attachment::serialize_field(jsonrec::Writer& w, const std::optional<Attachment>& att) {
    w.key("att");
    jsonrec::Codec<std::optional<Attachment>>::write(w, att);
}

}  // namespace zolt_client
