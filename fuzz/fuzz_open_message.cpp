// Fuzzes the envelope reader and the checks of opening: any plaintext, sealed to a fixed identity. A
// plaintext that reads as an envelope is written back and must read again to the same envelope.
#include <cstdlib>

#include "remote-proto/envelope.hpp"

namespace {

using namespace dovra;

const sync_proto::IdentityKeys& fixed_identity() {
  static const sync_proto::IdentityKeys identity = [] {
    std::array<std::uint8_t, 64> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return sync_proto::IdentityKeys(bytes);
  }();
  return identity;
}

bool same(const remote_proto::Inner& a, const remote_proto::Inner& b) {
  return a.from_sign == b.from_sign && a.from_seal == b.from_seal && a.to_sign == b.to_sign && a.kind == b.kind &&
         a.body == b.body && a.ts == b.ts && a.nonce == b.nonce && a.sig == b.sig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto inner = remote_proto::read_inner(text)) {
    const auto written = remote_proto::write_inner(*inner);
    if (written) {
      const auto again = remote_proto::read_inner(*written);
      if (!again || !same(*inner, *again)) std::abort();
    }
  }
  const auto& identity = fixed_identity();
  const auto own = sync_proto::signing_public_key(identity.signing_seed());
  const auto box = sync_proto::seal_box(sync_proto::sealing_public_key(identity.sealing_secret()),
                                        remote_proto::message_label(own), {data, size});
  if (box) {
    (void)remote_proto::open_message(identity, *box, 1'765'000'000);
  }
  (void)remote_proto::open_message(identity, {data, size}, 0);
  return 0;
}
