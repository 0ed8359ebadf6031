// SDP text reading for the peer: media sections, rtpmap and fmtp lines, the matching of H.264 entries.
#include "remote/gst/sdp.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace dovra::remote::gst {

namespace {

struct Section {
  std::string kind;
  bool rejected = false;
  std::vector<std::uint8_t> formats;
  std::vector<std::string_view> attributes;  // the text after "a="
};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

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

// "m=video 9 UDP/TLS/RTP/SAVPF 96 97" starts a section; session-level lines before the first are skipped.
std::vector<Section> sections(std::string_view sdp) {
  std::vector<Section> out;
  while (!sdp.empty()) {
    auto end = std::min(sdp.find('\n'), sdp.size());
    std::string_view line = trim(sdp.substr(0, end));
    sdp.remove_prefix(std::min(end + 1, sdp.size()));
    if (line.starts_with("m=")) {
      auto parts = words(line.substr(2));
      Section section;
      if (!parts.empty()) section.kind = std::string(parts[0]);
      section.rejected = parts.size() < 2 || parts[1] == "0";
      for (std::size_t i = 3; i < parts.size(); ++i)
        if (auto pt = number<std::uint8_t>(parts[i])) section.formats.push_back(*pt);
      out.push_back(std::move(section));
    } else if (line.starts_with("a=") && !out.empty()) {
      out.back().attributes.push_back(line.substr(2));
    }
  }
  return out;
}

// The value of "a=<name>:<pt> <value>" for one payload type.
std::optional<std::string_view> payload_attribute(const Section& section, std::string_view name, std::uint8_t pt) {
  std::string prefix = std::string(name) + ":" + std::to_string(pt) + " ";
  for (auto attribute : section.attributes)
    if (attribute.starts_with(prefix)) return trim(attribute.substr(prefix.size()));
  return std::nullopt;
}

bool has_attribute(const Section& section, std::string_view name) {
  return std::find(section.attributes.begin(), section.attributes.end(), name) != section.attributes.end();
}

// "H264/90000" -> ("h264", 90000).
std::optional<std::pair<std::string, std::uint32_t>> read_rtpmap(std::string_view value) {
  auto slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto rest = value.substr(slash + 1);
  auto rate = number<std::uint32_t>(rest.substr(0, std::min(rest.find('/'), rest.size())));
  if (!rate) return std::nullopt;
  return std::pair{lower(value.substr(0, slash)), *rate};
}

// Profile and constraint flags are the first two bytes of profile-level-id; the level is the third.
bool same_h264_profile(std::string_view wanted, std::string_view offered) {
  return wanted.size() == 6 && offered.size() == 6 && lower(wanted.substr(0, 4)) == lower(offered.substr(0, 4));
}

bool fmtp_matches(std::string_view subtype, std::string_view wanted, std::string_view offered) {
  if (subtype != "h264") return true;
  auto mode_wanted = fmtp_value(wanted, "packetization-mode").value_or("0");
  auto mode_offered = fmtp_value(offered, "packetization-mode").value_or("0");
  if (mode_wanted != mode_offered) return false;
  // An entry without profile-level-id means Constrained Baseline level 1.0 (42000a in RFC 6184 terms).
  return same_h264_profile(fmtp_value(wanted, "profile-level-id").value_or("42000a"),
                           fmtp_value(offered, "profile-level-id").value_or("42000a"));
}

}  // namespace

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

}  // namespace dovra::remote::gst
