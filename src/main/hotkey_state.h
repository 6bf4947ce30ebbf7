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
        return replace([&accel] { return std::move(accel); });
    }

    // Replaces the value with what `make` returns, under the lock. A `make`
    // that throws is a holder ending abnormally: the lock is marked failed and
    // the exception goes on. Returns false (and changes nothing, calling
    // nothing) when the lock is marked failed already.
    template <class F>
    bool replace(F&& make) {
        std::lock_guard<std::mutex> l(mu_);
        if (poisoned_) return false;
        try {
            accel_ = make();
        } catch (...) {
            poisoned_ = true;
            throw;
        }
        return true;
    }

private:
    mutable std::mutex mu_;
    std::optional<std::string> accel_;
    bool poisoned_ = false;
};

}  // namespace fw
