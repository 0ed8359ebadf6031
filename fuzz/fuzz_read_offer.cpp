// Fuzzes the reading of "offer" bodies. An offer that reads is written back in object form and must read
// again to the same offer.
#include <cstdlib>

#include "remote-proto/bodies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dovra::remote_proto;
  using nlohmann::json;
  const json body = json::parse(data, data + size, nullptr, false);
  if (body.is_discarded()) return 0;
  auto offer = read_offer(body);
  if (!offer) return 0;

  json written = {{"session", offer->session}, {"name", offer->name}, {"sdp", offer->sdp}};
  if (offer->unattended) {
    written["unattended"] = {{"password", std::string(offer->unattended->password.view())},
                             {"totp", std::string(offer->unattended->totp.view())}};
  }
  const auto again = read_offer(written);
  if (!again || again->session != offer->session || again->name != offer->name || again->sdp != offer->sdp ||
      again->unattended.has_value() != offer->unattended.has_value()) {
    std::abort();
  }
  if (offer->unattended) {
    wipe_unattended_auth(*offer->unattended);
    if (!offer->unattended->password.view().empty()) std::abort();
  }
  return 0;
}
