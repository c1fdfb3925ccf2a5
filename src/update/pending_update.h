// PendingUpdate: the release found by the last check that found one, until it is installed.
#pragma once

#include <mutex>
#include <optional>

#include "util/json.h"

namespace qv::update {

struct PendingUpdate {
  std::mutex mutex;
  std::optional<json::Json> release;
};

}  // namespace qv::update
