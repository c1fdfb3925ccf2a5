// How the Messages records write an optional field: its value, or JSON null when absent.
#pragma once

#include <optional>

#include "util/json.h"

namespace qv::messages {

template <class T>
json::Json nullable(const std::optional<T>& value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}

}  // namespace qv::messages
