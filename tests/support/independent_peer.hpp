// Runs tests/support/independent_peer.py, the other side of the protocol written with Debian's PyNaCl and
// cryptography, so that a fault shared by our code and our tests cannot pass unnoticed.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "remote-proto/labels.hpp"
#include "sync-proto/labels.hpp"

namespace dovra::test {

inline nlohmann::json protocol_labels() {
  return {{"request", std::string(sync_proto::kRequestSigningLabel)},
          {"box", std::string(sync_proto::kBoxKeyLabel)},
          {"envelope", std::string(remote_proto::kEnvelopeLabelLine1) + "\n" +
                           std::string(remote_proto::kEnvelopeLabelLine2)},
          {"envelope_ad", std::string(remote_proto::kEnvelopeAdLabel)},
          {"session_code", std::string(remote_proto::kSessionCodeLabel)}};
}

inline nlohmann::json ask_independent_peer(nlohmann::json request) {
  request["labels"] = protocol_labels();
  char path[] = "/tmp/dovra-peer-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  std::ofstream(path) << request.dump();
  // Debian's interpreter, where python3-nacl and python3-cryptography are installed.
  const std::string command =
      std::string("/usr/bin/python3 ") + DOVRA_SOURCE_DIR + "/tests/support/independent_peer.py < " + path;
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  while (pipe != nullptr) {
    const std::size_t got = fread(buffer, 1, sizeof buffer, pipe);
    if (got == 0) break;
    output.append(buffer, got);
  }
  const int status = pipe ? pclose(pipe) : -1;
  std::remove(path);
  if (status != 0) throw std::runtime_error("independent peer failed: " + output);
  return nlohmann::json::parse(output);
}

}  // namespace dovra::test
