#include "settings.hpp"

namespace orvo {

// The values come from the build: CMake cache variables, checked for their
// form when the project is configured.
const std::string_view publicHost = ORVO_PUBLIC_HOST;
const std::string_view seedPeers = ORVO_SEED_PEERS;
const std::string_view dockerDownloadPage = ORVO_DOCKER_DOWNLOAD_PAGE;
const std::string_view programVersion = ORVO_VERSION;

}  // namespace orvo
