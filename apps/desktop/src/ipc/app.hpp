// The application handle that command bodies receive: the managed state records (one per type,
// alive for the whole run) and the way back to the main thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace lorvek::ipc {

class App {
public:
    using MainExecutor = std::function<void(std::function<void()>)>;

    // Hands a state record to the application; a second record of the same type is refused.
    template <class T>
    void manage(std::shared_ptr<T> record) {
        std::unique_lock lock(mutex_);
        if (!records_.emplace(std::type_index(typeid(T)), std::move(record)).second)
            throw std::logic_error(std::string("state record managed twice: ") + typeid(T).name());
    }

    // The record of type T; throws std::logic_error when none was handed over.
    template <class T>
    T& state() const {
        if (T* found = try_state<T>()) return *found;
        throw std::logic_error(std::string("state record not managed: ") + typeid(T).name());
    }

    template <class T>
    T* try_state() const {
        std::shared_lock lock(mutex_);
        auto it = records_.find(std::type_index(typeid(T)));
        return it == records_.end() ? nullptr : static_cast<T*>(it->second.get());
    }

    // The shell installs how to run a function on the main thread (its event loop).
    void set_main_executor(MainExecutor executor) {
        std::unique_lock lock(mutex_);
        main_ = std::move(executor);
    }

    // Runs fn on the main thread via the installed executor; inline when none is installed.
    void run_on_main(std::function<void()> fn) const {
        MainExecutor main;
        {
            std::shared_lock lock(mutex_);
            main = main_;
        }
        if (main) main(std::move(fn));
        else fn();
    }

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> records_;
    MainExecutor main_;
};

}  // namespace lorvek::ipc
