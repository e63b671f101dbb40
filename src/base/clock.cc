#include "base/clock.h"

namespace velto {

namespace {
class SystemClock final : public Clock {
 public:
  MonoTime Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

Clock& RealClock() {
  static SystemClock* clock = new SystemClock();  // never destroyed: used until exit
  return *clock;
}

// Starts at an arbitrary but fixed point: 2026-03-04T09:15:30Z and a monotonic
// reading of one hour, so that subtracting a few minutes stays positive.
FakeClock::FakeClock() : mono_(std::chrono::hours(1)), wall_(std::chrono::seconds(1772615730)) {}

MonoTime FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return mono_;
}

WallTime FakeClock::WallNow() const {
  std::lock_guard lock(mu_);
  return wall_;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  mono_ += d;
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
}

void FakeClock::SetWall(WallTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

}  // namespace velto
