#pragma once
// What a file says of itself (its name, media type, size, picture, measures, caption, note and
// waveform), the same facts in a file chosen to send (`OutgoingAttachment`), its upload waiting in
// the outbox (`PendingUpload`) and the message's attachment (`Attachment`), copied from one to the
// next by one builder. Pictures and waveforms are bytes in a chosen file and standard base64 in
// the records; a base64 text that does not decode is copied as none.

#include <optional>
#include <string>
#include <type_traits>

#include "crypto/bytes.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_client::attachments {

namespace facts_detail {

template <class To, class From>
void copy_coded(To& to, const From& from) {
  if constexpr (std::is_same_v<To, From>) {
    to = from;
  } else if constexpr (std::is_same_v<To, std::optional<crypto::Bytes>>) {
    to.reset();
    if (!from) return;
    if (auto bytes = zolt_proto::b64_decode(*from)) to = std::move(*bytes);
  } else {
    static_assert(std::is_same_v<To, std::optional<std::string>>);
    to = from ? std::optional<std::string>(zolt_proto::b64_encode(*from)) : std::nullopt;
  }
}

}  // namespace facts_detail

// `to` with the file's facts of `from`; its other members kept.
template <class To, class From>
To& copy_file_facts(const From& from, To& to) {
  to.name = from.name;
  to.mime = from.mime;
  to.size = from.size;
  facts_detail::copy_coded(to.thumb, from.thumb);
  to.w = from.w;
  to.h = from.h;
  to.dur = from.dur;
  to.caption = from.caption;
  to.note = from.note;
  facts_detail::copy_coded(to.wave, from.wave);
  return to;
}

}  // namespace zolt_client::attachments
