#pragma once

// Guarded<T>: one value behind its own lock. A service keeps each mutable field in one of these;
// the lock is held only to copy the value in or out, or for a short `with` that must not await.

#include <mutex>
#include <utility>

namespace tavrel::runtime {

template<typename T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value)
        : m_value(std::move(value))
    {
    }

    Guarded(Guarded const&) = delete;
    Guarded& operator=(Guarded const&) = delete;

    // Runs `fn` on the value under the lock and returns what it returns.
    template<typename F>
    decltype(auto) with(F&& fn)
    {
        std::lock_guard lock(m_mutex);
        return std::forward<F>(fn)(m_value);
    }

    // Runs `fn` on a read-only view of the value under the lock.
    template<typename F>
    decltype(auto) with(F&& fn) const
    {
        std::lock_guard lock(m_mutex);
        return std::forward<F>(fn)(static_cast<T const&>(m_value));
    }

    T copy() const
    {
        std::lock_guard lock(m_mutex);
        return m_value;
    }

    // Stores `value`; the previous value is destroyed after the lock is released.
    void set(T value) { exchange(std::move(value)); }

    // Stores `value` and returns the previous one.
    T exchange(T value)
    {
        std::lock_guard lock(m_mutex);
        std::swap(m_value, value);
        return value;
    }

private:
    mutable std::mutex m_mutex;
    T m_value {};
};

} // namespace tavrel::runtime
