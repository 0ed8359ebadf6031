// SDP text for the peer: media sections, rtpmap and fmtp lines, the matching of H.264 entries, and the
// offer's transports made into what webrtcbin takes.
#include "remote/gst/sdp.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <span>

namespace dovra::remote::gst {

namespace {

// Views into the parsed text, which must outlive the Section. `kind` is the m-line's first word.
// `rejected` is true when the port is "0" or missing. `formats` keeps only tokens that parse as a
// uint8, so a non-numeric format token is dropped.
struct Section {
  std::string kind;
  bool rejected = false;
  std::vector<std::uint8_t> formats;
  std::vector<std::string_view> lines;       // the m-line and every line after it, line ends removed
  std::vector<std::string_view> attributes;  // the text after "a="
};

struct Description {
  std::vector<std::string_view> session;  // the lines before the first m-line
  std::vector<Section> media;
};

// Each char goes through unsigned char before std::tolower, because a negative char value is
// undefined behaviour there.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Removes a trailing '\r', so a CRLF line and an LF line come out the same; a '\r' at the front
// stays.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The whole text must parse. For uint8_t, "300" is out of range and "96a" leaves characters
// unread, so both give nullopt, as does an empty text.
template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits on spaces only: runs of spaces collapse, and tabs stay inside words.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    auto end = std::min(text.find(' '), text.size());
    out.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return out;
}

// "m=video 9 UDP/TLS/RTP/SAVPF 96 97" starts a section. Lines may end in CRLF or LF alone.
Description parse(std::string_view sdp) {
  // Blank lines are skipped, so they never reach the rebuilt SDP. An m-line opens its Section
  // before the media check below, which makes the m-line itself the first entry of that section's
  // `lines`.
  Description out;
  while (!sdp.empty()) {
    auto end = std::min(sdp.find('\n'), sdp.size());
    std::string_view line = trim(sdp.substr(0, end));
    sdp.remove_prefix(std::min(end + 1, sdp.size()));
    if (line.empty()) continue;
    if (line.starts_with("m=")) {
      auto parts = words(line.substr(2));
      Section section;
      if (!parts.empty()) section.kind = std::string(parts[0]);
      // The m-line's words are kind, port, protocol and then formats; hence formats start at index
      // 3.
      section.rejected = parts.size() < 2 || parts[1] == "0";
      for (std::size_t i = 3; i < parts.size(); ++i)
        if (auto pt = number<std::uint8_t>(parts[i])) section.formats.push_back(*pt);
      out.media.push_back(std::move(section));
    }
    if (out.media.empty()) {
      out.session.push_back(line);
      continue;
    }
    out.media.back().lines.push_back(line);
    if (line.starts_with("a=")) out.media.back().attributes.push_back(line.substr(2));
  }
  return out;
}

std::vector<Section> sections(std::string_view sdp) { return parse(sdp).media; }

// The value of "a=<name>:<pt> <value>" for one payload type.
std::optional<std::string_view> payload_attribute(const Section& section, std::string_view name, std::uint8_t pt) {
  // The trailing space keeps "rtpmap:96 " from matching "rtpmap:960 …". The first matching
  // attribute wins.
  std::string prefix = std::string(name) + ":" + std::to_string(pt) + " ";
  for (auto attribute : section.attributes)
    if (attribute.starts_with(prefix)) return trim(attribute.substr(prefix.size()));
  return std::nullopt;
}

// Compares the whole attribute text, so it finds flag attributes such as "inactive" but never
// "mid:0".
bool has_attribute(const Section& section, std::string_view name) {
  return std::find(section.attributes.begin(), section.attributes.end(), name) != section.attributes.end();
}

// "H264/90000" -> ("h264", 90000).
std::optional<std::pair<std::string, std::uint32_t>> read_rtpmap(std::string_view value) {
  // "opus/48000/2" gives ("opus", 48000): the rate stops at a second slash. No slash, or a rate
  // that is not a number, gives nullopt.
  auto slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto rest = value.substr(slash + 1);
  auto rate = number<std::uint32_t>(rest.substr(0, std::min(rest.find('/'), rest.size())));
  if (!rate) return std::nullopt;
  return std::pair{lower(value.substr(0, slash)), *rate};
}

// Profile and constraint flags are the first two bytes of profile-level-id; the level is the third.
bool same_h264_profile(std::string_view wanted, std::string_view offered) {
  // Compares the first four hex digits without regard to case and ignores the level, so "42e01f"
  // matches "42E034". A value that is not exactly six characters never matches.
  return wanted.size() == 6 && offered.size() == 6 && lower(wanted.substr(0, 4)) == lower(offered.substr(0, 4));
}

bool fmtp_matches(std::string_view subtype, std::string_view wanted, std::string_view offered) {
  // fmtp never rules out codecs other than H.264. For H.264, wanted
  // "packetization-mode=1;profile-level-id=42e01f" against offered "profile-level-id=42e01f"
  // fails: mode "1" meets the default "0". The modes are compared as text.
  if (subtype != "h264") return true;
  auto mode_wanted = fmtp_value(wanted, "packetization-mode").value_or("0");
  auto mode_offered = fmtp_value(offered, "packetization-mode").value_or("0");
  if (mode_wanted != mode_offered) return false;
  // An entry without profile-level-id means Constrained Baseline level 1.0 (42000a in RFC 6184 terms).
  return same_h264_profile(fmtp_value(wanted, "profile-level-id").value_or("42000a"),
                           fmtp_value(offered, "profile-level-id").value_or("42000a"));
}

}  // namespace

// Items split on ';' and without '=' are skipped. Keys are compared trimmed and
// case-insensitively, and the first match wins. The value comes back trimmed, with its case kept.
std::optional<std::string> fmtp_value(std::string_view fmtp, std::string_view key) {
  while (!fmtp.empty()) {
    auto end = std::min(fmtp.find(';'), fmtp.size());
    auto item = trim(fmtp.substr(0, end));
    fmtp.remove_prefix(std::min(end + 1, fmtp.size()));
    auto equals = item.find('=');
    if (equals != std::string_view::npos && lower(trim(item.substr(0, equals))) == lower(key))
      return std::string(trim(item.substr(equals + 1)));
  }
  return std::nullopt;
}

// "video/H264" gives kind "video" and subtype "h264". Formats are tried in m-line order. A format
// without an rtpmap, or with a different name or clock rate, is passed over; the first whose fmtp
// also matches is returned. A mime type without a slash gives nullopt.
std::optional<std::uint8_t> find_offered_payload_type(std::string_view sdp, const CodecCapability& codec) {
  auto slash = codec.mime_type.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string kind = lower(std::string_view(codec.mime_type).substr(0, slash));
  std::string subtype = lower(std::string_view(codec.mime_type).substr(slash + 1));
  for (const auto& section : sections(sdp)) {
    if (section.kind != kind) continue;
    for (auto pt : section.formats) {
      auto rtpmap = payload_attribute(section, "rtpmap", pt);
      if (!rtpmap) continue;
      auto entry = read_rtpmap(*rtpmap);
      if (!entry || entry->first != subtype || entry->second != codec.clock_rate) continue;
      if (fmtp_matches(subtype, codec.fmtp, payload_attribute(section, "fmtp", pt).value_or(""))) return pt;
    }
    return std::nullopt;  // only the first section of the kind carries the screen
  }
  return std::nullopt;
}

namespace {

// One-byte extension headers (RFC 8285) carry ids 1 to 14; 15 is reserved.
constexpr std::uint8_t kLastOneByteId = 14;

// "extmap:4 URI" or "extmap:4/recvonly URI attributes" -> (4, URI).
std::optional<HeaderExtension> read_extmap(std::string_view attribute) {
  // The id may carry "/direction" before the URI. Ids of 0 or above 14, and any that do not fit a
  // uint8, are dropped, so a two-byte-only id is never chosen.
  if (!attribute.starts_with("extmap:")) return std::nullopt;
  auto parts = words(attribute.substr(7));
  if (parts.size() < 2) return std::nullopt;
  auto id = number<std::uint8_t>(parts[0].substr(0, parts[0].find('/')));
  if (!id || *id == 0 || *id > kLastOneByteId) return std::nullopt;
  return HeaderExtension{*id, std::string(parts[1])};
}

}  // namespace

// Reads only the first section of the kind. The result follows the order of `uris`, not the
// offer's; URIs the offer does not map are left out. If a URI is mapped twice, its first mapping
// wins.
std::vector<HeaderExtension> find_offered_extensions(std::string_view sdp, std::string_view kind,
                                                     const std::vector<std::string>& uris) {
  auto media = sections(sdp);
  auto section = std::find_if(media.begin(), media.end(), [&](const Section& s) { return s.kind == kind; });
  if (section == media.end()) return {};
  std::vector<HeaderExtension> mapped;
  for (auto attribute : section->attributes)
    if (auto extension = read_extmap(attribute)) mapped.push_back(std::move(*extension));
  std::vector<HeaderExtension> out;
  for (const auto& uri : uris) {
    auto found = std::find_if(mapped.begin(), mapped.end(), [&](const HeaderExtension& e) { return e.uri == uri; });
    if (found != mapped.end()) out.push_back(*found);
  }
  return out;
}

// Rebuilds the SDP with CRLF after every line. A section keeps its "a=rtcp-fb:<pt> transport-cc"
// lines only when it maps kTransportWideCcUri. Feedback lines with a third word, or with another
// feedback type, are always kept.
std::string without_unbacked_feedback(std::string_view sdp) {
  Description answer = parse(sdp);
  std::string out;
  for (auto line : answer.session) out.append(line).append("\r\n");
  for (const auto& section : answer.media) {
    bool numbered = std::any_of(section.attributes.begin(), section.attributes.end(), [](std::string_view attribute) {
      auto extension = read_extmap(attribute);
      return extension && extension->uri == kTransportWideCcUri;
    });
    for (auto line : section.lines) {
      bool feedback = line.starts_with("a=rtcp-fb:") && words(line).size() == 2 && words(line)[1] == "transport-cc";
      if (numbered || !feedback) out.append(line).append("\r\n");
    }
  }
  return out;
}

// Only the first section whose attribute is exactly "mid:<mid>" counts. A rejected, inactive or
// recvonly section yields no codecs, and so does a mid that no section has. Payload types without
// an rtpmap are left out, and the name is upper-cased: "h264/90000" becomes "video/H264".
std::vector<NegotiatedCodec> negotiated_codecs_of(std::string_view sdp, std::string_view mid) {
  std::string wanted = "mid:" + std::string(mid);
  for (const auto& section : sections(sdp)) {
    if (std::find(section.attributes.begin(), section.attributes.end(), wanted) == section.attributes.end()) continue;
    if (section.rejected || has_attribute(section, "inactive") || has_attribute(section, "recvonly")) return {};
    std::vector<NegotiatedCodec> codecs;
    for (auto pt : section.formats) {
      auto rtpmap = payload_attribute(section, "rtpmap", pt);
      if (!rtpmap) continue;
      std::string name(rtpmap->substr(0, rtpmap->find('/')));
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      codecs.push_back({pt, section.kind + "/" + name});
    }
    return codecs;
  }
  return {};
}

namespace {

// The attributes that make up one transport: ICE (RFC 8839) and DTLS (RFC 8122, RFC 8842).
constexpr std::string_view kTransportAttributes[] = {"ice-ufrag", "ice-pwd", "ice-options", "candidate",
                                                     "end-of-candidates", "remote-candidates", "fingerprint",
                                                     "setup", "tls-id"};
// Those of them that may also stand at session level, as defaults for every section.
constexpr std::string_view kSessionDefaults[] = {"ice-ufrag", "ice-pwd", "ice-options", "fingerprint", "setup"};
// Without these webrtcbin cannot build the section's transport.
constexpr std::string_view kRequiredTransport[] = {"ice-ufrag", "ice-pwd", "fingerprint", "setup"};

using Lines = std::vector<std::string_view>;

// "a=fingerprint:sha-256 AB:..." -> "fingerprint"; "a=bundle-only" -> "bundle-only"; other lines -> "".
std::string_view attribute_name(std::string_view line) {
  if (!line.starts_with("a=")) return {};
  line.remove_prefix(2);
  return line.substr(0, line.find(':'));
}

bool named_in(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A flag line such as "a=end-of-candidates" gives an empty value, and an absent name gives
// nullopt; has_line_named relies on that difference.
std::optional<std::string_view> attribute_value(const Lines& lines, std::string_view name) {
  for (auto line : lines)
    if (attribute_name(line) == name) {
      auto colon = line.find(':');
      return colon == std::string_view::npos ? std::string_view{} : trim(line.substr(colon + 1));
    }
  return std::nullopt;
}

bool has_line_named(const Lines& lines, std::string_view name) { return attribute_value(lines, name).has_value(); }

// The transport a section describes: its own lines, and the session's for every default it leaves out.
Lines transport_of(const Section& section, const Lines& session) {
  Lines out;
  for (auto line : section.lines)
    if (named_in(attribute_name(line), kTransportAttributes)) out.push_back(line);
  for (auto name : kSessionDefaults) {
    if (has_line_named(section.lines, name)) continue;
    for (auto line : session)
      if (attribute_name(line) == name) out.push_back(line);
  }
  return out;
}

// "a=group:BUNDLE 0 1 2" -> {"0", "1", "2"}; nothing for other lines and for a group without mids.
std::optional<Lines> bundle_tags(std::string_view line) {
  // "a=group:BUNDLE" with no mids, and groups of other semantics, give nullopt, so every group
  // returned has at least one mid.
  if (attribute_name(line) != "group") return std::nullopt;
  auto tags = words(line.substr(line.find(':') + 1));
  if (tags.size() < 2 || tags.front() != "BUNDLE") return std::nullopt;
  return Lines(tags.begin() + 1, tags.end());
}

std::vector<Lines> bundle_groups(const Lines& session) {
  std::vector<Lines> out;
  for (auto line : session)
    if (auto tags = bundle_tags(line)) out.push_back(std::move(*tags));
  return out;
}

// The session's lines without the transport defaults (each section now carries them), and the BUNDLE
// group first among the group lines: webrtcbin reads only the first.
Lines session_lines_out(const Lines& session) {
  // The BUNDLE line is itself a group line, so first_group never comes after it, and the rotation
  // moves it ahead while keeping the other group lines in order: [group:LS 1 2, group:BUNDLE 0 1]
  // becomes [group:BUNDLE 0 1, group:LS 1 2].
  Lines out;
  for (auto line : session)
    if (!named_in(attribute_name(line), kSessionDefaults)) out.push_back(line);
  auto first_group = std::find_if(out.begin(), out.end(), [](auto line) { return attribute_name(line) == "group"; });
  auto bundle = std::find_if(out.begin(), out.end(), [](auto line) { return bundle_tags(line).has_value(); });
  if (bundle != out.end()) std::rotate(first_group, bundle, bundle + 1);
  return out;
}

// The section's lines with `transport` in place of its own transport lines, where they stood (or, when
// it had none, where its attributes begin).
void append_section(std::string& out, const Section& section, const Lines& transport) {
  // The i > 0 test keeps the transport block below the m-line. A section with its own transport
  // lines gets the block where the first of them stood, and all of them are dropped; otherwise the
  // block goes before the first a= line. A section with no attributes gets it at the end.
  bool has_own = std::any_of(section.lines.begin(), section.lines.end(), [](std::string_view line) {
    return named_in(attribute_name(line), kTransportAttributes);
  });
  bool placed = false;
  auto place = [&] {
    for (auto line : transport) out.append(line).append("\r\n");
    placed = true;
  };
  for (std::size_t i = 0; i < section.lines.size(); ++i) {
    std::string_view line = section.lines[i];
    bool own_transport = named_in(attribute_name(line), kTransportAttributes);
    if (!placed && i > 0 && (has_own ? own_transport : line.starts_with("a="))) place();
    if (!own_transport) out.append(line).append("\r\n");
  }
  if (!placed) place();
}

// mids[i] belongs to media[i]. A missing or empty mid, or a repeated one, fails the whole offer.
StackResult<std::vector<std::string_view>> section_mids(const std::vector<Section>& media) {
  std::vector<std::string_view> mids;
  for (std::size_t i = 0; i < media.size(); ++i) {
    auto mid = attribute_value(media[i].lines, "mid");
    if (!mid || mid->empty()) return fail("media section " + std::to_string(i) + " of the offer has no mid");
    if (std::find(mids.begin(), mids.end(), *mid) != mids.end())
      return fail("two media sections of the offer have the mid " + std::string(*mid));
    mids.push_back(*mid);
  }
  return mids;
}

// Under BUNDLE every member of the group uses the transport of the group's first section (the
// offerer-tagged one, RFC 8843); `transports` is made to say so. Offers whose transports webrtcbin
// 1.22 would pair up wrongly are refused.
StackResult<std::size_t> share_bundle_transport(const Lines& session, const std::vector<Section>& media,
                                                const std::vector<std::string_view>& mids,
                                                std::vector<Lines>& transports) {
  // The caller calls this only when at least one group exists, so groups.front() and group.front()
  // are valid. Every section must be in the group, and each receives a copy of the tagged
  // section's transport. The tagged index is returned as the only section whose transport is
  // checked.
  auto groups = bundle_groups(session);
  if (groups.size() > 1) return fail(std::string("the offer has more than one BUNDLE group"));
  const auto& group = groups.front();
  auto tagged = static_cast<std::size_t>(std::find(mids.begin(), mids.end(), group.front()) - mids.begin());
  if (tagged == mids.size())
    return fail("the offer's BUNDLE group starts with the mid " + std::string(group.front()) +
                ", which none of its media sections has");
  if (media[tagged].rejected || has_attribute(media[tagged], "bundle-only"))
    return fail("the first media section of the offer's BUNDLE group (mid " + std::string(group.front()) +
                ") has no transport of its own");
  for (std::size_t i = 0; i < media.size(); ++i) {
    if (std::find(group.begin(), group.end(), mids[i]) == group.end())
      return fail("media section " + std::string(mids[i]) + " of the offer is outside its BUNDLE group");
    transports[i] = transports[tagged];
  }
  return tagged;
}

}  // namespace

// Steps run in order: unique mids, each section's transport, owners, the required-line check, then
// the rebuilt text. For an offer with "BUNDLE 0 1" where section 1 is bundle-only, both sections
// get section 0's ufrag, pwd, fingerprint and setup, and only section 0 is checked.
StackResult<std::string> prepare_offer(std::string_view sdp) {
  Description offer = parse(sdp);
  auto mids = section_mids(offer.media);
  if (!mids) return fail(mids.error());
  std::vector<Lines> transports;
  for (const auto& section : offer.media) transports.push_back(transport_of(section, offer.session));
  std::vector<std::size_t> owners;  // the sections whose transport is used
  // Without BUNDLE, every section uses its own transport, so each must have all four required
  // lines.
  if (offer.media.empty() || bundle_groups(offer.session).empty()) {
    for (std::size_t i = 0; i < offer.media.size(); ++i) owners.push_back(i);
  } else {
    auto tagged = share_bundle_transport(offer.session, offer.media, *mids, transports);
    if (!tagged) return fail(tagged.error());
    owners.push_back(*tagged);
  }
  for (auto i : owners)
    for (auto name : kRequiredTransport)
      if (!has_line_named(transports[i], name))
        return fail("the offer has no a=" + std::string(name) + " line for its media section " +
                    std::string((*mids)[i]));

  std::string out;
  // With no media, the session lines stay as they are: no section exists to carry the transport
  // defaults that session_lines_out would remove.
  for (auto line : offer.media.empty() ? offer.session : session_lines_out(offer.session))
    out.append(line).append("\r\n");
  for (std::size_t i = 0; i < offer.media.size(); ++i) append_section(out, offer.media[i], transports[i]);
  return out;
}

}  // namespace dovra::remote::gst
