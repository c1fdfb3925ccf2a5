// A scratch file of an export, unlinked as soon as it is made: what is kept of every message
// until the totals that head conversation.json and the transcript are known, so that memory
// stays flat however many messages a backup holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/unique_fd.h"

namespace qv::verified_export {

// Written through a buffer, then read back. Writes never fail on the spot: the first error is
// kept and returned by every later read. Not thread-safe, but distinct readers may run on
// different threads once writing is over.
class Spill {
 public:
  // A new file in the private temporary root. Fails with the system's error text.
  static Result<Spill> create();

  void write(std::string_view bytes);
  // Bytes written so far, the buffered ones included.
  std::uint64_t size() const { return written_ + buffer_.size(); }
  // Writes out the buffer; the first write error, if any.
  Status<> flush();

  // Reads back bytes written earlier, after `flush`.
  class Reader {
   public:
    Reader(const Spill& spill, std::uint64_t from, std::uint64_t to);
    // The next `n` bytes, valid until the next call; fails when fewer are left or the file
    // cannot be read.
    Result<std::string_view> take(std::size_t n);
    // Bytes not yet taken.
    std::uint64_t left() const { return (to_ - at_) + (end_ - start_); }
    // Hands what is left to `each`, in pieces.
    template <class Each>
    Status<> each_piece(Each&& each) {
      while (at_ < to_ || start_ < end_) {
        if (start_ == end_) QV_TRY(refill(0));
        QV_TRY(each(std::string_view(buffer_.data() + start_, end_ - start_)));
        start_ = end_;
      }
      return ok();
    }

   private:
    Status<> refill(std::size_t keep);
    int fd_;
    std::uint64_t at_, to_;
    std::string buffer_;  // the bytes read and not yet taken are [start_, end_)
    std::size_t start_ = 0, end_ = 0;
  };

 private:
  explicit Spill(util::UniqueFd fd);
  util::UniqueFd fd_;
  std::string buffer_;
  std::uint64_t written_ = 0;
  std::string error_;
};

}  // namespace qv::verified_export
