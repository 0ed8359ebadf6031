// Texts of the cryptographic layer's errors.
#include "sync-proto/errors.hpp"

namespace dovra::sync_proto {

std::string_view sync_error_text(SyncError error) {
  switch (error) {
#define DOVRA_ERROR_TEXT(name, number, text) \
  case SyncError::name:                      \
    return text;
    DOVRA_SYNC_ERROR_KINDS(DOVRA_ERROR_TEXT)
#undef DOVRA_ERROR_TEXT
  }
  return "unknown error";
}

}  // namespace dovra::sync_proto
