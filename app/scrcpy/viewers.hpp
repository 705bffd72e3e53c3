#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace app::scrcpy {

// How many streams each device has open, for everyone who shows it ("watched
// by 2") and for the streams themselves, which tell their page when it
// changes. Shared by every thread of the process.
class Viewers {
public:
    // Hears every change of a device's count, on the thread that made it: a
    // listener that lives on another thread posts the news to itself.
    using Listener = std::function<void(const std::string& serial, std::size_t count)>;

    // One open stream, counted while the watch lives.
    class Watch {
    public:
        Watch() = default;
        Watch(Watch&& other) noexcept;
        Watch& operator=(Watch&& other) noexcept;
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
        ~Watch();

    private:
        friend class Viewers;
        Watch(Viewers* owner, std::string serial) : owner_(owner), serial_(std::move(serial)) {}
        void End();

        Viewers* owner_ = nullptr;
        std::string serial_;
    };

    // A subscription, cancelled when it goes.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription();

    private:
        friend class Viewers;
        Subscription(Viewers* owner, std::uint64_t id) : owner_(owner), id_(id) {}
        void End();

        Viewers* owner_ = nullptr;
        std::uint64_t id_ = 0;
    };

    Watch Open(std::string serial);
    std::size_t Count(const std::string& serial) const;
    std::map<std::string, std::size_t> Counts() const;
    Subscription Subscribe(Listener listener);

private:
    void Change(const std::string& serial, int delta);

    mutable std::mutex mutex_;
    std::map<std::string, std::size_t> counts_;
    std::map<std::uint64_t, std::shared_ptr<Listener>> listeners_;
    std::uint64_t next_id_ = 1;
};

// The process's viewers.
Viewers& AllViewers();

}  // namespace app::scrcpy
