#include "installer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "settings.hpp"
#include "test_support.hpp"

namespace orvo {
namespace {

TEST(DockerfileText, IsTheRecipeWithTheHostInPlace) {
  EXPECT_EQ(dockerfileText("node.example"),
            test::expectedDockerfile("node.example"));
  EXPECT_EQ(dockerfileText(publicHost), test::expectedDockerfile(publicHost));
  // The host stands in exactly one place.
  EXPECT_EQ(dockerfileText(publicHost).size(), 403 + publicHost.size());
}

TEST(CheckDataDirectory, RefusesWhatDockerRunCannotBindAsItStands) {
  const std::string deep = "/" + std::string(4090, 'd') + "/data";  // 4096
  struct Case {
    std::string dataDir;
    std::string error;  // empty: taken
  };
  for (const Case& c : {
           Case{"/Users/ann/orvo/data", ""},
           Case{"data", ""},
           Case{"/Users/ann/caf\xC3\xA9/data", ""},
           Case{deep, ""},
           Case{deep + "x",
                "the data directory's path is 4097 bytes long, more than the "
                "4096 it can be; run this from a directory with a shorter "
                "path"},
           Case{"/Users/ann/caf\xE9/data",
                "the data directory's path /Users/ann/caf\\xe9/data is not "
                "valid UTF-8, which Docker would change on its way to the "
                "engine; run this from a directory whose path is valid UTF-8"},
           Case{"/Volumes/Node 1:2/data",
                "the data directory's path /Volumes/Node 1:2/data holds a "
                "\":\", which docker run -v cannot take; run this from a "
                "directory whose path has none"},
       }) {
    const Expected<void> checked = checkDataDirectory(c.dataDir);
    EXPECT_EQ(checked ? "" : checked.error().text, c.error)
        << c.dataDir.substr(0, 40);
  }
}

}  // namespace
}  // namespace orvo
