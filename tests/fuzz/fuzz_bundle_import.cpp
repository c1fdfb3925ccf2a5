// libFuzzer target: importing a bundle, the bytes written as the bundle file. Whatever happens,
// nothing of the import's temporary folder stays behind; a snapshot that imports lies where its
// record says.
#include "archives/bundle.h"
#include "fuzz_support.h"

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path location = qv::fuzz::private_home().root() / "location";
  const fs::path bundle = qv::fuzz::private_home().root() / "bundle.zip";
  std::ofstream(bundle, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // A location is a folder that exists: the import never makes one.
  fs::create_directories(location);
  auto plenty = [](const fs::path&) { return std::optional<std::uint64_t>(1ull << 40); };
  auto imported = qv::archives::import_archive_in(location, bundle, plenty);
  if (imported) {
    const auto& info = imported->info;
    qv::fuzz::check(fs::is_directory(location / "archives" / info.udid / info.timestamp),
                    "the snapshot lies under its udid and timestamp");
  }
  std::error_code none;  // an import that failed early made no archives/ folder
  for (const auto& entry : fs::directory_iterator(location / "archives", none)) {
    qv::fuzz::check(!entry.path().filename().string().starts_with(".import-tmp"),
                    "no temporary folder stays behind");
  }
  fs::remove_all(location);
  return 0;
}
