#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace pw {

// Lets callbacks that an owner hands to longer-lived objects (a harvester's
// follower, the program-wide alert engine) reach the owner only while it is
// open. Those objects keep the callbacks after the owner has gone, so the
// callbacks hold the gate (shared), not the owner alone; after close() no
// callback enters and none is still inside.
class CallGate {
  public:
    static std::shared_ptr<CallGate> make() { return std::make_shared<CallGate>(); }

    // Runs `fn` unless the gate is closed; close() waits for it to return.
    template <class Fn>
    void pass(Fn&& fn) {
        // Counted before the flag is read: close() sets the flag before it
        // reads the count, so one of the two always sees the other.
        ++inside_;
        const Leave leave{inside_};
        if (!closed_.load()) std::forward<Fn>(fn)();
    }

    // Lets nothing more in and returns once every callback inside has
    // returned; on the application's thread it serves its events meanwhile
    // (a callback may be handing something over to that thread). Must not be
    // called from inside a callback of this gate.
    void close();

  private:
    struct Leave {
        std::atomic<int>& inside;
        ~Leave() { --inside; }
    };
    std::atomic<bool> closed_{false};
    std::atomic<int> inside_{0};
};

}  // namespace pw
