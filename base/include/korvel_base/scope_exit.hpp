#pragma once

// Runs a callable when it goes, on every path out of its scope. For a clean-up that belongs to no
// owner type of its own (a search to end, a folder to remove, a job's data to release).

#include <utility>

namespace korvel_base {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F on_exit) : on_exit_(std::move(on_exit)) {}
  ~ScopeExit() { on_exit_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F on_exit_;
};

}  // namespace korvel_base
