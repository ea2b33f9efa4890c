#include "status_report.hpp"

#include <vector>

#include "command_runner.hpp"
#include "console.hpp"
#include "docker_probes.hpp"
#include "expected.hpp"
#include "node_rpc.hpp"
#include "settings.hpp"
#include "white_space.hpp"

namespace orvo {

namespace {

constexpr std::string_view kValidatorOption = "--validator-address";

enum class EscapeForm { Byte, CodePoint };

// "\x1b" for a byte, "\u009b" for a code point.
std::string hexEscape(unsigned value, EscapeForm form) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out = form == EscapeForm::Byte ? "\\x" : "\\u00";
  out += kHex.at((value >> 4U) & 0xFU);
  out += kHex.at(value & 0xFU);
  return out;
}

}  // namespace

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const auto next =
        i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0U;
    if (byte < 0x20 || byte == 0x7F) {
      out += hexEscape(byte, EscapeForm::Byte);
    } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
      // U+0080 to U+009F, encoded in UTF-8.
      out += hexEscape(next, EscapeForm::CodePoint);
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string validatorLine(std::string_view containerCommand) {
  const std::size_t option = containerCommand.find(kValidatorOption);
  if (option == std::string_view::npos) {
    return "    Validator:  not running as a validator (syncing only)\n";
  }
  const std::vector<std::string_view> fields =
      splitFields(containerCommand.substr(option + kValidatorOption.size()));
  if (fields.empty()) {
    return "";
  }
  std::string_view address = fields.front();
  while (address.ends_with(']')) {
    address.remove_suffix(1);
  }
  return format("    Validator:  running as %s\n", address);
}

void printStatus() {
  print("==> ORVO node status\n");
  if (!dockerInstalled()) {
    print("    Docker isn't installed -- so there's nothing to check.\n");
    return;
  }
  if (!dockerRunning()) {
    print(
        "    Docker isn't running -- start Docker Desktop, then re-run "
        "this.\n");
    return;
  }
  const std::string status = runningContainerStatus();
  if (status.empty()) {
    print("    No 'orvo-node' container is running.\n");
    print(
        "    Re-run this without an existing node present to install and "
        "start one.\n");
    return;
  }
  print("    Container:  running (%s)\n", status);

  const Expected<std::string> localHeight = blockHeight(localRpcUrl());
  if (!localHeight) {
    print("    RPC:        NOT responding on port 8000 (%v)\n",
          localHeight.error());
    print(
        "    The container is up but the node inside it isn't answering yet "
        "-- check: docker logs orvo-node\n");
    return;
  }
  print("    RPC:        responding, local height %s\n",
        escapeControls(localHeight.value()));

  // The outcome does not matter: a failed inspect prints Docker's error
  // without the option, which reads as sync only.
  const CapturedRun inspect = runQuiet(
      "docker",
      {"inspect", std::string(containerName), "--format", "{{.Config.Cmd}}"});
  writeOut(validatorLine(inspect.text));

  const Expected<std::string> liveHeight = blockHeight(liveRpcUrl());
  if (!liveHeight) {
    print(
        "    Network:    couldn't reach the live network to compare (check "
        "your internet connection)\n");
  } else if (liveHeight.value() == localHeight.value()) {
    print("    Network:    IN SYNC (live network is also at %s)\n",
          escapeControls(liveHeight.value()));
  } else {
    print(
        "    Network:    live network is at %s -- catching up, this is "
        "normal right after starting\n",
        escapeControls(liveHeight.value()));
  }
  print("    Logs:  docker logs -f orvo-node\n");
  print("    Stop:  docker stop orvo-node\n");
}

}  // namespace orvo
