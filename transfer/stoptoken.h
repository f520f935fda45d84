// Whether work under way is to end. The owner of the work gives the token (an
// update run's follows the closing window); the work asks it between its steps
// and, once it says so, ends with Error::Cancelled().
#pragma once

#include <functional>
#include <utility>

namespace transfer {

class StopToken {
  public:
    // Never stops.
    StopToken() = default;
    explicit StopToken(std::function<bool()> stopped) : stopped_(std::move(stopped)) {}

    bool Stopped() const { return stopped_ && stopped_(); }
    // So that a token goes where a plain predicate is asked for.
    bool operator()() const { return Stopped(); }

    // Stops when this one does or `also` says so (work with a reason of its own to
    // end, such as a download nobody waits for any more).
    StopToken Or(std::function<bool()> also) const {
        return StopToken([outer = *this, also = std::move(also)] {
            return outer.Stopped() || (also && also());
        });
    }

  private:
    std::function<bool()> stopped_;
};

}  // namespace transfer
