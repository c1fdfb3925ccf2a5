// SHA-256 of bytes and files, and a buffered output file that hashes what it writes, so that
// every file of a verified export is hashed in the same pass that writes or reads it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/unique_fd.h"

namespace qv::verified_export {

using Digest = std::array<unsigned char, 32>;

// Incremental SHA-256 (OpenSSL EVP).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::string_view bytes);
  Digest digest();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// 64 lowercase hexadecimal digits of the SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);
std::string hex(const Digest& digest);

// Size and digest of a file, written or read.
struct FileFacts {
  std::uint64_t bytes = 0;
  std::string sha256;  // lowercase hex
};

// Hashes the file at `path` in pieces, never whole. Fails with the system's error text.
Result<FileFacts> hash_file(const std::filesystem::path& path);

// Copies the regular file `from` to a new file `to` (created exclusively, 0600) in pieces,
// hashing the bytes on the way. Fails with the system's error text.
Result<FileFacts> copy_hashed(const std::filesystem::path& from, const std::filesystem::path& to);

// A new file (O_EXCL|O_NOFOLLOW, 0600) written through a buffer and hashed as it goes. Writes
// never fail on the spot: the first error is kept and returned by `close`.
class HashedFile {
 public:
  static Result<HashedFile> create(const std::filesystem::path& path);
  HashedFile(HashedFile&&) noexcept;
  HashedFile& operator=(HashedFile&&) noexcept;
  ~HashedFile();

  void write(std::string_view bytes);
  // From now on every byte written is also handed to `copy`, in order.
  void copy_to(std::function<void(std::string_view)> copy) { copy_ = std::move(copy); }
  std::uint64_t offset() const { return written_ + buffer_.size(); }
  // Flushes and closes; the file's size and digest, or the first write error.
  Result<FileFacts> close();

 private:
  HashedFile(util::UniqueFd fd, std::filesystem::path path);
  void flush();

  util::UniqueFd fd_;
  std::filesystem::path path_;
  std::string buffer_;
  std::uint64_t written_ = 0;
  Sha256 hash_;
  std::string error_;
  std::function<void(std::string_view)> copy_;
};

// Writes `bytes` to a new file at `path` and returns its facts.
Result<FileFacts> write_hashed(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qv::verified_export
