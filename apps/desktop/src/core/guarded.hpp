// Guarded state records: a value behind a mutex that is marked poisoned when an exception leaves
// a section holding it. Later takers are refused with kPoisonedLock; the value keeps what the
// failed holder left.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace lorvek::core {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
public:
    // Holds the lock; poisons the record if destroyed while an exception is propagating.
    class Lock {
    public:
        Lock(Lock&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_) {}
        Lock& operator=(Lock&&) = delete;
        ~Lock() {
            if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
                owner_->poisoned_.store(true);
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class Guarded;
        explicit Lock(Guarded& owner)
            : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Takes the lock, or kPoisonedLock (the lock is released again) when the record is poisoned.
    std::expected<Lock, std::string> lock() {
        Lock held(*this);
        if (poisoned_.load()) return std::unexpected(std::string(kPoisonedLock));
        return held;
    }

    // Runs f(T&) under the lock and returns its result, or kPoisonedLock. An exception from f
    // poisons the record and propagates.
    template <class F>
    auto with(F&& f) -> std::expected<std::invoke_result_t<F, T&>, std::string> {
        auto held = lock();
        if (!held) return std::unexpected(held.error());
        if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
            std::forward<F>(f)(**held);
            return {};
        } else {
            return std::forward<F>(f)(**held);
        }
    }

    // A copy taken under the lock, or kPoisonedLock.
    std::expected<T, std::string> snapshot() {
        return with([](T& v) { return T(v); });
    }

    bool is_poisoned() const { return poisoned_.load(); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace lorvek::core
