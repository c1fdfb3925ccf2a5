// The Messages records write optional fields with the project's one nullable writer.
#pragma once

#include "util/json.h"

namespace qv::messages {
using json::nullable;
}  // namespace qv::messages
