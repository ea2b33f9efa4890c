#pragma once

// The two questions a command-line tool answers without doing anything
// else: --help (or -h) and --version.

#include <string>
#include <vector>

namespace orvo {

enum class Request { Run, ShowHelp, ShowVersion };

// What the command line (without the program name) asks for: the first
// "--help", "-h" or "--version" standing as a whole argument decides; an
// argument right after "--validator-address" is that option's value, never
// one of them.
Request requestOf(const std::vector<std::string>& args);

// The usage text printed for --help.
std::string usageText();

// "orvo-node-installer <version>" and a line feed.
std::string versionText();

}  // namespace orvo
