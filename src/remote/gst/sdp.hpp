// Reading the few things the peer needs from SDP text: which of the offer's payload types carries the
// screen codec, and what an agreed description negotiated for one media section. webrtcbin matches H.264
// entries without looking at their profile, so the choice is made here from the text itself. And the
// offer rewritten into the form webrtcbin accepts for what a standards-following offerer may send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/webrtc.hpp"

namespace dovra::remote::gst {

// The first payload type of the offer's first video section whose codec, clock rate and format
// parameters match `codec`: for H.264 the packetization mode and the profile (profile_idc and its
// constraint flags; the level may differ).
std::optional<std::uint8_t> find_offered_payload_type(std::string_view sdp, const CodecCapability& codec);

// An RTP header extension as a media section maps it: "a=extmap:<id> <uri>".
struct HeaderExtension {
  std::uint8_t id = 0;
  std::string uri;
  bool operator==(const HeaderExtension&) const = default;
};

// Those of `uris` that the offer's first section of this kind maps, under the offer's ids (an answer
// must use them), in the order of `uris`. Ids outside 1..14 are left out: the host writes one-byte headers.
std::vector<HeaderExtension> find_offered_extensions(std::string_view sdp, std::string_view kind,
                                                     const std::vector<std::string>& uris);

// The answer without "transport-cc" feedback in a media section that maps no transport-wide sequence
// number: webrtcbin answers that feedback for every codec the offer has it for, but the feedback reports
// on the extension's numbers and means nothing without them. Lines end in CRLF.
std::string without_unbacked_feedback(std::string_view sdp);

// The codecs of the section with this media id, in the order of its m-line, as "kind/NAME" MIME types;
// empty when the section is missing, rejected (port 0) or does not send.
std::vector<NegotiatedCodec> negotiated_codecs_of(std::string_view sdp, std::string_view mid);

// The offer as webrtcbin 1.22 can answer it, meaning the same. Under BUNDLE only the transport of the
// group's first section is used, so every member is given that section's ICE credentials and options,
// candidates, DTLS fingerprints and setup role in place of its own (webrtcbin refuses members whose
// credentials differ, as JSEP has them in an initial offer, and bundle-only members without any).
// Transport attributes at session level move into each section that has none of its own, and the
// BUNDLE group comes first among the groups. Lines may end in LF alone; the result ends each in CRLF.
// Refused with a text that says why: a section without a mid or two with the same one, more than one
// BUNDLE group or a section outside it (webrtcbin would bundle them all the same), a group whose
// first section is missing or bundle-only, and a transport without credentials, fingerprint or setup.
StackResult<std::string> prepare_offer(std::string_view sdp);

// A format-parameter value ("profile-level-id" in "a=1;profile-level-id=42e01f"), if present.
std::optional<std::string> fmtp_value(std::string_view fmtp, std::string_view key);

}  // namespace dovra::remote::gst
