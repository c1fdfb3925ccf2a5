// SHA-256 over OpenSSL's EVP interface and the hashed output file of the verified export.
#include "verified_export/hashing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/evp.h>

#include "util/encoding.h"
#include "util/files.h"

namespace qv::verified_export {
namespace {

// Computes SHA-256 digests while bytes are read or written, so size and digest come from the same
// pass over the data. The reading loop feeds either a bare hasher or an output file that buffers,
// hashes and writes. That output file stores its first write error instead of returning it, so
// callers learn of it only from the closing call, which otherwise yields the size and digest.
constexpr std::size_t kBufferSize = 1 << 16;

Result<util::UniqueFd> open_for_reading(const std::filesystem::path& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(util::os_error_text(errno));
  return fd;
}

// Reads `fd` to its end in pieces, handing each to `each`.
template <class Each>
Status<> read_pieces(int fd, Each&& each) {
  std::string buffer(kBufferSize, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal can interrupt a read before any data arrives, so the read is repeated.
      if (errno == EINTR) continue;
      return fail(util::os_error_text(errno));
    }
    if (n == 0) return ok();
    auto st = each(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    // An error from the callback ends the reading and is passed on.
    if (!st) return st;
  }
}

}  // namespace

struct Sha256::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr);
}
// Defaulted here because Ctx is a complete type only from its definition above.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()); }

// Finalising ends the hash: OpenSSL allows no further update on the context without a new init, so
// call this once per object.
Digest Sha256::digest() {
  Digest out{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx_->md, out.data(), &size);
  return out;
}

std::string hex(const Digest& digest) {
  return util::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return hex(h.digest());
}

Result<FileFacts> hash_file(const std::filesystem::path& path) {
  QV_TRY_ASSIGN(auto fd, open_for_reading(path));
  Sha256 h;
  FileFacts facts;
  QV_TRY(read_pieces(fd.get(), [&](std::string_view piece) {
    h.update(piece);
    facts.bytes += piece.size();
    return ok();
  }));
  facts.sha256 = hex(h.digest());
  return facts;
}

Result<FileFacts> copy_hashed(const std::filesystem::path& from, const std::filesystem::path& to) {
  QV_TRY_ASSIGN(auto in, open_for_reading(from));
  QV_TRY_ASSIGN(auto out, HashedFile::create(to));
  auto st = read_pieces(in.get(), [&](std::string_view piece) {
    out.write(piece);
    return ok();
  });
  // Closed either way; a read failure wins over a write failure.
  auto facts = out.close();
  QV_TRY(std::move(st));
  return facts;
}

HashedFile::HashedFile(util::UniqueFd fd, std::filesystem::path path)
    : fd_(std::move(fd)), path_(std::move(path)) {
  buffer_.reserve(kBufferSize);
}
HashedFile::HashedFile(HashedFile&&) noexcept = default;
HashedFile& HashedFile::operator=(HashedFile&&) noexcept = default;
HashedFile::~HashedFile() = default;

Result<HashedFile> HashedFile::create(const std::filesystem::path& path) {
  // O_EXCL makes creation fail when the name already exists, and mode 0600 limits access to the
  // owner.
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(util::os_error_text(errno));
  return HashedFile(std::move(fd), path);
}

void HashedFile::write(std::string_view bytes) {
  // Flushing first keeps the byte order when a large piece bypasses the buffer. With 60000 bytes
  // waiting, a piece of 10000 would exceed 65536, so the 60000 go out and the 10000 are then
  // buffered.
  if (buffer_.size() + bytes.size() > kBufferSize) flush();
  if (bytes.size() >= kBufferSize) {
    hash_.update(bytes);
    if (copy_) copy_(bytes);
    if (error_.empty()) {
      auto st = util::write_all(fd_.get(), bytes);
      if (!st) error_ = st.error();
    }
    written_ += bytes.size();
    return;
  }
  buffer_.append(bytes);
}

void HashedFile::flush() {
  if (buffer_.empty()) return;
  hash_.update(buffer_);
  if (copy_) copy_(buffer_);
  // After an error nothing more goes to the descriptor, though hashing and counting continue.
  if (error_.empty()) {
    auto st = util::write_all(fd_.get(), buffer_);
    if (!st) error_ = st.error();
  }
  written_ += buffer_.size();
  buffer_.clear();
}

Result<FileFacts> HashedFile::close() {
  // The last partial buffer must reach the hash before the digest is taken.
  flush();
  // Released first so that fd_ does not close the descriptor a second time.
  int fd = fd_.release();
  if (fd >= 0 && ::close(fd) != 0 && error_.empty()) error_ = util::os_error_text(errno);
  if (!error_.empty()) return fail(error_);
  return FileFacts{written_, hex(hash_.digest())};
}

Result<FileFacts> write_hashed(const std::filesystem::path& path, std::string_view bytes) {
  QV_TRY_ASSIGN(auto out, HashedFile::create(path));
  out.write(bytes);
  return out.close();
}

}  // namespace qv::verified_export
