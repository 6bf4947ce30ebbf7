// HotkeyState: the accelerator text registered now for quick capture, or
// none, behind a lock. A lock marked failed reads as none and refuses
// replacement.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace fw {

class HotkeyState {
public:
    explicit HotkeyState(std::optional<std::string> accel = std::nullopt) : accel_(std::move(accel)) {}

    std::optional<std::string> get() const {
        std::lock_guard<std::mutex> l(mu_);
        if (poisoned_) return std::nullopt;
        return accel_;
    }

    // Returns false (and changes nothing) when the lock is marked failed.
    bool set(std::optional<std::string> accel) {
        std::lock_guard<std::mutex> l(mu_);
        if (poisoned_) return false;
        accel_ = std::move(accel);
        return true;
    }

    void poison_for_testing() {
        std::lock_guard<std::mutex> l(mu_);
        poisoned_ = true;
    }

private:
    mutable std::mutex mu_;
    std::optional<std::string> accel_;
    bool poisoned_ = false;
};

}  // namespace fw
