// How evaluation code lets go of the host interpreter's lock while it
// computes. The binding layer passes an Unlock that releases and retakes the
// Python interpreter lock; C++ tests pass one that does nothing. This is the
// only thing the evaluation code knows of the interpreter.
//
//   {
//     Unlocked unlocked(gil);     // released here
//     run_point(program, point, registers);
//   }                             // retaken here, also on throw
#pragma once

namespace vor::rt {

class Unlock {
 public:
  virtual void release() = 0;
  virtual void reacquire() = 0;

 protected:
  ~Unlock() = default;
};

class Unlocked {
 public:
  explicit Unlocked(Unlock& lock) : lock_(lock) { lock_.release(); }
  ~Unlocked() { lock_.reacquire(); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  Unlock& lock_;
};

// For callers that hold no interpreter lock.
class NoUnlock final : public Unlock {
 public:
  void release() override {}
  void reacquire() override {}
};

}  // namespace vor::rt
