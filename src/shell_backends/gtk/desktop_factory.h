// The GTK desktop for the program's entry, without exposing toolkit headers to it.
#pragma once

#include <memory>

#include "app/desktop.h"

namespace qv::shell::gtk {

std::unique_ptr<app::Desktop> make_desktop();

}  // namespace qv::shell::gtk
