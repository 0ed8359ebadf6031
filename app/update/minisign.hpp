// minisign signatures checked with libsodium: the public-key and signature texts, the key id, the
// signature over the file (over its BLAKE2b-512 hash in the "ED" form, over the bytes themselves in the
// legacy "Ed" form) and the global signature that binds the trusted comment to it. Every failure text
// holds the word "signature", so that callers word every one of them as a bad signature.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "sync-proto/result.hpp"

namespace dovra::update {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the file's BLAKE2b-512 hash was signed
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The two-line public-key file ("untrusted comment: ..." and the Base64 key line), or the key line alone.
Result<MinisignKey, std::string> read_minisign_key(std::string_view text);
// The four-line signature file as `minisign -S` writes it.
Result<MinisignSignature, std::string> read_minisign_signature(std::string_view text);

// Checks that `signature` was made with `key` and that its trusted comment is the one signed with it; the
// comment can be relied on from then on, before the signed file is at hand.
Result<void, std::string> verify_trusted_comment(const MinisignSignature& signature, const MinisignKey& key);

// Checks `file` against `signature` made with `key`, and the trusted comment; the file is read in pieces
// (prehashed) or mapped (legacy), never copied whole into memory.
Result<void, std::string> verify_minisign_file(const std::filesystem::path& file, const MinisignSignature& signature,
                                               const MinisignKey& key);

}  // namespace dovra::update
