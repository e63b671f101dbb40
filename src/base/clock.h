// Time as the relay reads it: a monotonic clock for intervals and a wall
// clock for time stamps, behind one interface so tests can substitute both.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace velto {

// Durations are signed 64-bit nanosecond counts.
using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime Now() const = 0;
  virtual WallTime WallNow() const = 0;
};

// The process's real clocks. Lives for the whole process.
Clock& RealClock();

// A clock that moves only when told to. Thread-safe.
class FakeClock : public Clock {
 public:
  FakeClock();
  MonoTime Now() const override;
  WallTime WallNow() const override;
  // Moves both clocks forward by d.
  void Advance(Duration d);
  void SetWall(WallTime t);

 private:
  mutable std::mutex mu_;
  MonoTime mono_;  // guarded by mu_
  WallTime wall_;  // guarded by mu_
};

// Whole Unix seconds of a wall time (floor).
inline int64_t UnixSeconds(WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace velto
