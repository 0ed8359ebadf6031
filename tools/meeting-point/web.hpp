// The test viewer page beside the API: static files from a folder, and the protocol labels as JSON so that
// the page takes them from the programs' own definitions instead of holding a copy.
#pragma once

#include <string>

namespace httplib {
class Server;
}

namespace dovra::meeting_point {

// The labels as one JSON object: request_signing, box_key, envelope_line1, envelope_line2, envelope_ad,
// session_code.
std::string labels_json();

// Serves GET /viewer/labels.json and the files under `folder` at "/"; false when the folder does not exist.
bool install_web_page(httplib::Server& server, const std::string& folder);

}  // namespace dovra::meeting_point
