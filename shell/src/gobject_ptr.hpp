#pragma once

// Owner types for GObject references and for the GLib values that are not objects.

#include <glib-object.h>

#include <utility>

#include "korvel_base/owner.hpp"

namespace korvel_shell {

template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  // Takes over one reference.
  explicit GObjectPtr(T* p) : p_(p) {}
  ~GObjectPtr() { reset(); }
  GObjectPtr(const GObjectPtr& o) : p_(o.p_) {
    if (p_) g_object_ref(p_);
  }
  GObjectPtr(GObjectPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  // Adds a reference of our own.
  static GObjectPtr ref(T* p) {
    if (p) g_object_ref(p);
    return GObjectPtr(p);
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (p_) g_object_unref(p_);
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

using BytesPtr = korvel_base::Owner<GBytes, g_bytes_unref>;
using ErrorPtr = korvel_base::Owner<GError, g_error_free>;

}  // namespace korvel_shell
