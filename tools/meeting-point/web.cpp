// The test viewer page: its static files and the protocol labels it reads at start.
#include "web.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "remote-proto/labels.hpp"
#include "sync-proto/labels.hpp"

namespace dovra::meeting_point {

std::string labels_json() {
  nlohmann::json labels = {
      {"request_signing", std::string(sync_proto::kRequestSigningLabel)},
      {"box_key", std::string(sync_proto::kBoxKeyLabel)},
      {"envelope_line1", std::string(remote_proto::kEnvelopeLabelLine1)},
      {"envelope_line2", std::string(remote_proto::kEnvelopeLabelLine2)},
      {"envelope_ad", std::string(remote_proto::kEnvelopeAdLabel)},
      {"session_code", std::string(remote_proto::kSessionCodeLabel)},
  };
  return labels.dump();
}

bool install_web_page(httplib::Server& server, const std::string& folder) {
  if (!server.set_mount_point("/", folder)) {
    return false;
  }
  server.Get("/viewer/labels.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("cache-control", "no-store");
    res.set_content(labels_json(), "application/json");
  });
  return true;
}

}  // namespace dovra::meeting_point
