// Owners for GLib, GObject and WebKit objects and main-loop sources: each frees its object with
// the call that object needs, on every path, so the shell never frees (or forgets) one by hand.
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace qv::shell::gtk {

// The deleter that calls `Free`, for any pointer type `Free` accepts.
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    if (p) Free(p);
  }
};

template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

// A reference of ours to a GObject (a full reference: sink floating ones before adopting).
template <class T>
using GObjectPtr = Owned<T, g_object_unref>;
using GCharPtr = Owned<char, g_free>;
using GErrorPtr = Owned<GError, g_error_free>;
using GBytesPtr = Owned<GBytes, g_bytes_unref>;

// A source attached to the main context, removed at destruction. A source that ends itself
// (its callback returns G_SOURCE_REMOVE) is released first, so it is not removed twice.
class SourceId {
 public:
  SourceId() = default;
  explicit SourceId(guint id) : id_(id) {}
  SourceId(SourceId&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  SourceId& operator=(SourceId&& other) noexcept {
    if (this != &other) reset(std::exchange(other.id_, 0));
    return *this;
  }
  SourceId(const SourceId&) = delete;
  SourceId& operator=(const SourceId&) = delete;
  ~SourceId() { reset(); }

  void reset(guint id = 0) {
    if (id_) g_source_remove(id_);
    id_ = id;
  }
  // The source is ending by itself: forget it without removing it.
  void release() { id_ = 0; }
  guint get() const { return id_; }
  explicit operator bool() const { return id_ != 0; }

 private:
  guint id_ = 0;
};

}  // namespace qv::shell::gtk
