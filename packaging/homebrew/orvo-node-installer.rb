# Homebrew formula for a tap. At each release, set url and sha256 to the
# release's source tarball.
class OrvoNodeInstaller < Formula
  desc "Install an ORVO node in Docker on your Mac, or report how it is doing"
  homepage "https://orvo.network/run-a-node"
  url "https://orvo.network/download/orvo-node-installer-0.1.0.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"

  depends_on "boost" => :build
  depends_on "cmake" => :build
  # The oldest macOS the program is built and checked for.
  depends_on macos: :ventura
  uses_from_macos "curl"

  # Boost.JSON is compiled in, so the installed program loads only the
  # system's libraries (libcurl among them) and Boost is needed only here.
  def install
    system "cmake", "-S", ".", "-B", "build", "-DBUILD_TESTING=OFF",
           "-DORVO_BOOST_JSON_HEADER_ONLY=ON", *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"
  end

  def caveats
    <<~EOS
      orvo-node-installer runs the node in Docker Desktop, which a formula
      cannot depend on. Install it first, for example with:
        brew install --cask docker-desktop
      Docker Desktop needs macOS 14 or later; on macOS 13, see "Other
      engines on a Mac" in the README.

      Run orvo-node-installer from the directory where the node's state
      (./data) should live, and always from that one. After a restart of
      the Mac nothing runs until you log in and the engine starts: set it
      to start at login (Docker Desktop: Settings, General).
      `orvo-node-installer --watch` checks on the node every ten minutes
      and tells you in Notification Center when it needs a look.
      Before an update, copy ./data with the node stopped: --rollback
      brings back the older release, not the older state.
      Updating this formula leaves the node running; only
      `orvo-node-installer --update` changes the node.
    EOS
  end

  test do
    assert_equal "orvo-node-installer #{version}\n",
                 shell_output("#{bin}/orvo-node-installer --version")
  end
end
