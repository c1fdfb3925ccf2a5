#include "app/run.h"

#include <algorithm>
#include <cstdio>

namespace qv::app {

StartMode start_mode(std::span<char* const> args) {
  auto has = [&](std::string_view flag) {
    return std::any_of(args.begin(), args.end(),
                       [&](const char* a) { return a && std::string_view(a) == flag; });
  };
  // The driver flag is searched first, so with both present it wins.
  if (has(kInstallDriverFlag)) return StartMode::InstallDriver;
  if (has(kSelftestFlag)) return StartMode::Selftest;
  return StartMode::Normal;
}

void run(int argc, char** argv) {
  switch (start_mode(std::span<char* const>(argv, static_cast<std::size_t>(argc)))) {
    case StartMode::InstallDriver:
      return;
    case StartMode::Selftest:
      std::fprintf(stderr, "The backup engine self-test is not available in this build.\n");
      return;
    case StartMode::Normal:
      std::fprintf(stderr, "Quillvault: the desktop window is not available in this build yet.\n");
      return;
  }
}

}  // namespace qv::app
