#pragma once
// The calling thread's COM apartment for as long as a guard lives.
#include <objbase.h>

namespace lumo::platform::windows {

// Joins the calling thread to a COM apartment of the model asked for, and
// leaves it when the guard goes only if this call joined it (S_OK, or S_FALSE
// for one of the same model already joined). A thread already in the other
// model (RPC_E_CHANGED_MODE) is left as it was: COM works there too.
class ComApartment {
 public:
  explicit ComApartment(DWORD model) : hr_(::CoInitializeEx(nullptr, model)) {}
  ~ComApartment() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

  // Whether COM can be used on this thread.
  bool usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }

 private:
  HRESULT hr_;
};

}  // namespace lumo::platform::windows
