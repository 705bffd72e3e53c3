#include "app/scrcpy/viewers.hpp"

#include <utility>
#include <vector>

namespace app::scrcpy {

Viewers::Watch::Watch(Watch&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), serial_(std::move(other.serial_)) {}

Viewers::Watch& Viewers::Watch::operator=(Watch&& other) noexcept {
    if (this != &other) {
        End();
        owner_ = std::exchange(other.owner_, nullptr);
        serial_ = std::move(other.serial_);
    }
    return *this;
}

Viewers::Watch::~Watch() { End(); }

void Viewers::Watch::End() {
    if (auto* owner = std::exchange(owner_, nullptr)) owner->Change(serial_, -1);
}

Viewers::Subscription::Subscription(Subscription&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}

Viewers::Subscription& Viewers::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        End();
        owner_ = std::exchange(other.owner_, nullptr);
        id_ = other.id_;
    }
    return *this;
}

Viewers::Subscription::~Subscription() { End(); }

void Viewers::Subscription::End() {
    if (auto* owner = std::exchange(owner_, nullptr)) {
        std::lock_guard lock(owner->mutex_);
        owner->listeners_.erase(id_);
    }
}

Viewers::Watch Viewers::Open(std::string serial) {
    Change(serial, +1);
    return Watch(this, std::move(serial));
}

std::size_t Viewers::Count(const std::string& serial) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(serial);
    return it == counts_.end() ? 0 : it->second;
}

std::map<std::string, std::size_t> Viewers::Counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

Viewers::Subscription Viewers::Subscribe(Listener listener) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    listeners_.emplace(id, std::make_shared<Listener>(std::move(listener)));
    return Subscription(this, id);
}

void Viewers::Change(const std::string& serial, int delta) {
    std::size_t count;
    std::vector<std::shared_ptr<Listener>> listeners;
    {
        std::lock_guard lock(mutex_);
        std::size_t& entry = counts_[serial];
        entry = delta > 0 ? entry + 1 : (entry > 0 ? entry - 1 : 0);
        count = entry;
        if (count == 0) counts_.erase(serial);
        for (const auto& [id, listener] : listeners_) listeners.push_back(listener);
    }
    // Told outside the lock, so that a listener may look at the counts.
    for (const auto& listener : listeners) (*listener)(serial, count);
}

Viewers& AllViewers() {
    static Viewers viewers;
    return viewers;
}

}  // namespace app::scrcpy
