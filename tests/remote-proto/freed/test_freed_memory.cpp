// What the envelope code gives back to the allocator: no freed block may still hold a password that an
// envelope's body carried. This program replaces the global allocation functions: every block starts
// zeroed, so a block that holds the password when it is freed was written with it in its own lifetime,
// and while a check runs every freed block is searched for it.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "remote-proto/envelope.hpp"
#include "remote-proto/json_reader.hpp"
#include "sync-proto/encoding.hpp"
#include "sync-proto/secret.hpp"

namespace {

// Lives in read-only data, never in a heap block unless the code under test put it there.
constexpr std::string_view kPassword = "unattended password 7f3a9c21 that must not stay behind";

std::atomic<bool> searching{false};
std::atomic<std::size_t> blocks_with_password{0};

void* allocate(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  std::memset(block, 0, malloc_usable_size(block));
  return block;
}

void release(void* block) noexcept {
  if (block == nullptr) return;
  if (searching.load()) {
    const std::string_view bytes(static_cast<const char*>(block), malloc_usable_size(block));
    if (bytes.find(kPassword) != std::string_view::npos) blocks_with_password.fetch_add(1);
  }
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }

namespace dovra::remote_proto {
namespace {

using nlohmann::json;
using sync_proto::base64_encode;
using sync_proto::IdentityKeys;

// The freed blocks that held the password while `work` ran.
template <class Work>
std::size_t freed_with_password(Work&& work) {
  blocks_with_password = 0;
  searching = true;
  work();
  searching = false;
  return blocks_with_password.load();
}

// The password written as JSON escapes, so that the text handed to a reader does not hold it as it is:
// only what the reader makes of it can.
std::string escaped_password() {
  std::string out = "\"";
  for (const char c : kPassword) {
    constexpr std::string_view kHex = "0123456789abcdef";
    out += "\\u00";
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 0xf];
  }
  return out + "\"";
}

json offer_body() {
  return json{{"session", "s"}, {"sdp", "v=0"}, {"unattended", {{"password", std::string(kPassword)}, {"totp", ""}}}};
}

TEST(FreedMemory, CanonicalWriterLeavesNoCopyBehind) {
  IdentityKeys viewer = *sync_proto::generate_identity();
  IdentityKeys host = *sync_proto::generate_identity();
  const auto host_sign = sync_proto::signing_public_key(host.signing_seed());
  const auto host_seal = sync_proto::sealing_public_key(host.sealing_secret());
  json body = offer_body();
  json unwritable = offer_body();
  unwritable["z"] = std::numeric_limits<double>::infinity();  // after the password in member order
  Inner inner;
  inner.body = offer_body();

  struct Case {
    const char* name;
    std::function<void()> work;
  };
  const Case cases[] = {
      {"canonical form",
       [&] {
         auto text = canonical_json(body);
         ASSERT_TRUE(text);
         sync_proto::wipe(*text);
       }},
      {"canonical form that fails after the password", [&] { EXPECT_FALSE(canonical_json(unwritable)); }},
      {"envelope text",
       [&] {
         auto text = write_inner(inner);
         ASSERT_TRUE(text);
         sync_proto::wipe(*text);
       }},
      {"sealed envelope", [&] { EXPECT_TRUE(seal_message(viewer, host_sign, host_seal, "offer", body, 1000)); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(freed_with_password(c.work), 0u) << c.name;
  }
  wipe_json_strings(body);
  wipe_json_strings(unwritable);
  wipe_json_strings(inner.body);
}

// Envelope texts whose body carries the password, each failing (or not) at a different step after the
// body was read.
TEST(FreedMemory, EnvelopeReaderWipesTheBodyOfWhatFailsToOpen) {
  IdentityKeys viewer = *sync_proto::generate_identity();
  IdentityKeys host = *sync_proto::generate_identity();
  const auto host_sign = sync_proto::signing_public_key(host.signing_seed());
  const std::string from_sign = base64_encode(sync_proto::signing_public_key(viewer.signing_seed()));
  const std::string from_seal = base64_encode(sync_proto::sealing_public_key(viewer.sealing_secret()));
  constexpr std::int64_t kNow = 1'765'000'000;

  json body = offer_body();
  auto canonical = canonical_json(body);
  const std::string signed_text = message_text("offer", from_sign, from_seal, base64_encode(host_sign), kNow, "n",
                                               sync_proto::as_bytes(*canonical));
  sync_proto::wipe(*canonical);
  wipe_json_strings(body);
  const std::string good_sig = base64_encode(sync_proto::sign(viewer.signing_seed(), sync_proto::as_bytes(signed_text)));
  const std::string bad_sig = base64_encode(std::vector<std::uint8_t>(64, 0));
  const std::string escaped_body = R"({"session":"s","sdp":"v=0","unattended":{"password":)" + escaped_password() +
                                   R"(,"totp":""}})";
  const auto envelope = [&](std::string_view to_sign, std::string_view sig, std::string_view tail = "") {
    return R"({"from_sign":")" + from_sign + R"(","from_seal":")" + from_seal + R"(","to_sign":")" +
           std::string(to_sign) + R"(","kind":"offer","body":)" + escaped_body + R"(,"ts":)" + std::to_string(kNow) +
           R"(,"nonce":"n","sig":")" + std::string(sig) + "\"" + std::string(tail) + "}";
  };

  struct Case {
    const char* name;
    std::string text;
    bool opens;
  };
  const Case cases[] = {
      {"a field after the body has the wrong type",
       R"({"from_sign":"a","from_seal":"b","to_sign":"c","kind":"k","body":)" + escaped_body +
           R"(,"ts":"late","nonce":"n","sig":"s"})",
       false},
      {"a field after the body comes twice", envelope(base64_encode(host_sign), good_sig, R"(,"kind":"again")"), false},
      {"a field is missing", R"({"from_sign":"a","from_seal":"b","to_sign":"c","kind":"k","body":)" + escaped_body +
                                 R"(,"ts":1,"nonce":"n"})",
       false},
      {"the array form fails after the body", R"(["a","b","c","k",)" + escaped_body + R"(,"late","n","s"])", false},
      {"the signature does not verify", envelope(base64_encode(host_sign), bad_sig), false},
      {"addressed to another computer", envelope(from_sign, good_sig), false},
      {"opens", envelope(base64_encode(host_sign), good_sig), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto box = sync_proto::seal_box(sync_proto::sealing_public_key(host.sealing_secret()), message_label(host_sign),
                                    sync_proto::as_bytes(c.text));
    ASSERT_TRUE(box);
    const std::size_t freed = freed_with_password([&] {
      auto opened = open_message(host, *box, kNow);
      ASSERT_EQ(opened.ok(), c.opens);
      if (opened) wipe_json_strings(opened->body);  // what a caller does with a body it is done with
    });
    EXPECT_EQ(freed, 0u);
  }
}

}  // namespace
}  // namespace dovra::remote_proto
