// The export's scratch file: an unlinked file of the private temporary root, so that nothing is
// left behind whatever becomes of the process.
#include "verified_export/spill.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/temp_root.h"
#include "util/files.h"

namespace qv::verified_export {
namespace {

constexpr std::size_t kBuffer = 1 << 20;

}  // namespace

Spill::Spill(util::UniqueFd fd) : fd_(std::move(fd)) { buffer_.reserve(kBuffer); }

Result<Spill> Spill::create() {
  QV_TRY_ASSIGN(auto fd, platform::create_scratch_file());
  return Spill(std::move(fd));
}

void Spill::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > kBuffer) (void)flush();  // a failure is kept in error_
  if (bytes.size() >= kBuffer) {
    if (error_.empty()) {
      auto st = util::write_all(fd_.get(), bytes);
      if (!st) error_ = st.error();
    }
    written_ += bytes.size();
    return;
  }
  buffer_.append(bytes);
}

Status<> Spill::flush() {
  if (!buffer_.empty()) {
    if (error_.empty()) {
      auto st = util::write_all(fd_.get(), buffer_);
      if (!st) error_ = st.error();
    }
    written_ += buffer_.size();
    buffer_.clear();
  }
  if (!error_.empty()) return fail(error_);
  return ok();
}

Spill::Reader::Reader(const Spill& spill, std::uint64_t from, std::uint64_t to)
    : fd_(spill.fd_.get()), at_(from), to_(to) {}

Status<> Spill::Reader::refill(std::size_t keep) {
  // The bytes kept move to the front of the same buffer, which only ever grows: a fresh one, or
  // one resized, would be zeroed for every megabyte read.
  std::memmove(buffer_.data(), buffer_.data() + start_, keep);
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(to_ - at_, kBuffer));
  if (buffer_.size() < keep + want) buffer_.resize(keep + want);
  start_ = 0;
  end_ = keep;
  std::size_t got = 0;
  while (got < want) {
    ssize_t n =
        ::pread(fd_, buffer_.data() + keep + got, want - got, static_cast<off_t>(at_ + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(util::os_error_text(errno));
    if (n == 0) return fail("the export's scratch file ended early");
    got += static_cast<std::size_t>(n);
    end_ += static_cast<std::size_t>(n);
  }
  at_ += want;
  return ok();
}

Result<std::string_view> Spill::Reader::take(std::size_t n) {
  while (end_ - start_ < n) {
    if (at_ >= to_) return fail("the export's scratch file ended early");
    QV_TRY(refill(end_ - start_));
  }
  std::string_view out(buffer_.data() + start_, n);
  start_ += n;
  return out;
}

}  // namespace qv::verified_export
