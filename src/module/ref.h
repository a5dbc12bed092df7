// Owned references. Borrowed references stay raw PyObject* and are
// commented where Python code may run while one is held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tarnwick {

// Owns exactly one reference (or none). Move-only; never throws.
class Ref {
 public:
  constexpr Ref() noexcept = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      PyObject* old = p_;
      p_ = other.p_;
      other.p_ = nullptr;
      Py_XDECREF(old);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  // Takes over a new reference (null allowed: an error result).
  [[nodiscard]] static Ref steal(PyObject* p) noexcept { return Ref(p); }
  // Takes a new reference to a borrowed object.
  [[nodiscard]] static Ref incref(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }

  PyObject* get() const noexcept { return p_; }
  // Hands the reference to the caller.
  [[nodiscard]] PyObject* release() noexcept {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  // Takes over a new reference in place of the one held, which is
  // released after the new one is in place.
  void reset(PyObject* p = nullptr) noexcept {
    PyObject* old = p_;
    p_ = p;
    Py_XDECREF(old);
  }
  // For C API calls that return a new reference through a pointer: the
  // old reference is released first.
  PyObject** out() noexcept {
    reset();
    return &p_;
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// Replaces an owned field: the new object is in place before the old one
// is released, so code run by the release already sees the new value.
template <typename T>
void store_field(T** field, T* owned) noexcept {
  T* old = *field;
  *field = owned;
  Py_XDECREF(reinterpret_cast<PyObject*>(old));
}

}  // namespace tarnwick
