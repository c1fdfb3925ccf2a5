// AiControl: the generation counter that running summaries compare between steps; a cancel or
// a new summary moves it on.
#pragma once

#include <atomic>
#include <cstdint>

namespace qv::ai {

// Safe to use from any thread without a lock: the counter only changes by an atomic add.
class AiControl {
 public:
  // Moves to a new generation and answers it.
  uint64_t next() { return generation_.fetch_add(1, std::memory_order_seq_cst) + 1; }
  uint64_t current() const { return generation_.load(std::memory_order_seq_cst); }

 private:
  std::atomic<uint64_t> generation_{0};
};

}  // namespace qv::ai
