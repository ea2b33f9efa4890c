#pragma once

// Whether the Docker engine sees the node's data directory. On a Mac every
// engine runs in a VM that sees only the folders shared with it (Colima:
// the home folder alone); a folder that is not shared becomes an empty
// directory in the VM, with no error, and the node's state then fills the
// VM's disk while the folder on the Mac stays empty.

#include <string>
#include <string_view>

#include "expected.hpp"

namespace orvo {

// Puts a marker file of random content into `dataDir` and reads it back
// through a short container of `image` (dataCheckArgs: the launch's binding
// to /data, removed when it ends); the marker is removed again whatever
// came of it. Markers of that name left in `dataDir` by a check that was
// killed before it could remove its own are removed first. An error, one
// line ready to show, that names the directory: that the engine cannot see
// it and what to do, with the reason (the container did not find the
// marker, with cat's words when it said any, or the check's docker run
// failed, with Docker's reason); or, when the marker could not be written,
// that the directory is missing or cannot be written, which no engine
// setting mends. A relative
// `dataDir` (the working directory could not be had, so the binding is
// Docker's named volume "data", which the engine sees as its own) is not
// checked.
Expected<void> checkEngineSeesDataDir(std::string_view image,
                                      const std::string& dataDir);

}  // namespace orvo
