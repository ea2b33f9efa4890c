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

}  // namespace
}  // namespace orvo
