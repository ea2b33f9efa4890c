#pragma once

// The report printed while the node container runs: Docker and container
// state, whether the local JSON-RPC answers and at which height, whether the
// node runs as a validator, and whether it has caught up with the public
// network. It only reads; nothing is started, stopped or changed.

#include <string>
#include <string_view>

namespace orvo {

// Prints the report to standard output. Missing pieces end it early with
// their own lines; nothing is fatal.
void printStatus();

// The validator line for the container's command as docker inspect prints
// it ("[--p2p-port 7000 ... --validator-address 0xabc]"): the first field
// after the first "--validator-address", every "]" at its end removed. The
// sync-only line when the option is absent; an empty text (no line at all)
// when no field follows it.
std::string validatorLine(std::string_view containerCommand);

// The text with every control character (bytes 0x00 to 0x1F and 0x7F, and
// the C1 controls U+0080 to U+009F) written as a visible escape (\x1b,
// \u009b), so text from a remote host cannot drive the user's terminal.
std::string escapeControls(std::string_view text);

}  // namespace orvo
