// Address test and failure wording of the update flow.
#include "update/checks.hpp"

#include <algorithm>
#include <array>

namespace dovra::update {
namespace {

// Only ASCII A to Z are lowered; every other byte, including those of multi-byte UTF-8 text, stays
// as it is, whatever the locale.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

}  // namespace

bool is_trusted_update_url(std::string_view url, std::string_view prefix) {
  if (!url.starts_with(prefix)) return false;
  // The ".." test covers only what follows the prefix; the character test on the next line covers
  // the whole address, prefix included.
  if (url.substr(prefix.size()).find("..") != std::string_view::npos) return false;
  return url.find_first_of(std::string_view("@\\ \n?#")) == std::string_view::npos;
}

std::string update_error_text(std::string_view error_text) {
  const std::string lower = lower_ascii(error_text);
  // Signature is tested first, so a text such as "signature check timed out" is worded as a
  // signature failure, not as a lost connection.
  if (lower.find("signature") != std::string::npos) {
    return "The update's signature is not valid, so it was not installed.";
  }
  constexpr std::array<std::string_view, 4> kConnection = {"dns", "connect", "network", "timed out"};
  if (std::any_of(kConnection.begin(), kConnection.end(),
                  [&](std::string_view word) { return lower.find(word) != std::string::npos; })) {
    return "No connection to the update server.";
  }
  // Any other failure reaches the page in its original casing, since only the copy was lowered.
  return std::string(error_text);
}

}  // namespace dovra::update
