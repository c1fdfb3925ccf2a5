// run: the process's start-up. Returns only in the command-line modes.
#pragma once

#include <span>
#include <string_view>

namespace qv::app {

// The flags, each matched against every argument (the program path included) as an exact,
// case-sensitive comparison of the whole argument.
inline constexpr std::string_view kInstallDriverFlag = "--install-driver";
inline constexpr std::string_view kSelftestFlag = "--pmd3-selftest";

enum class StartMode { InstallDriver, Selftest, Normal };
StartMode start_mode(std::span<char* const> args);

void run(int argc, char** argv);

}  // namespace qv::app
