// The event queue and the event callback: events are delivered in order, on
// the calling thread, never with mu held, so the callback may call back into
// the library.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.hpp"
#include "kqsdk/kqsdk.h"

namespace kqsim {

// Events that a piece of the market produced, in delivery order: each a name
// (a literal) and a JSON payload, the payloads written one after another
// into one buffer. clear() keeps the memory, so that the run loop's batch,
// used again at every instant, allocates nothing once it has grown.
class Produced {
public:
    Produced() = default;
    Produced(Produced &&) = default;
    Produced &operator=(Produced &&) = default;

    // One more event, its payload written by write(json::Writer &).
    template <std::invocable<json::Writer &> Write>
    void add(const char *name, Write &&write) {
        scratch_.clear();
        {
            json::Writer w(scratch_);
            write(w);
        }
        add(name, std::string_view(scratch_));
    }
    // One more event, its payload of at most `most` bytes written in place
    // by fill(char *) -> end, as json::Writer::fill takes it.
    template <class Fill>
    void add_filled(const char *name, std::size_t most, Fill &&fill) {
        std::size_t begin = size_;
        size_ = static_cast<std::size_t>(fill(room(most)) - text_.get());
        items_.push_back({name, begin, size_});
    }
    void add(const char *name, std::string_view payload) {
        std::size_t begin = size_;
        if (!payload.empty()) std::memcpy(room(payload.size()), payload.data(), payload.size());
        size_ += payload.size();
        items_.push_back({name, begin, size_});
    }
    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    const char *name(std::size_t i) const { return items_[i].name; }
    std::string_view payload(std::size_t i) const {
        return std::string_view(text_.get() + items_[i].begin, items_[i].end - items_[i].begin);
    }
    void clear() {
        size_ = 0;
        items_.clear();
    }

private:
    struct Item {
        const char *name;
        std::size_t begin, end;
    };
    // The text is a plain buffer: a payload is written straight into it,
    // with no zero-filling of the room it may take.
    std::unique_ptr<char[]> text_;
    std::size_t size_ = 0, capacity_ = 0;
    std::vector<Item> items_;
    std::string scratch_;  // a payload written through json::Writer

    // At least need bytes of buffer past the text.
    char *room(std::size_t need) {
        if (capacity_ - size_ < need) {
            std::size_t capacity = std::max(size_ + need, 2 * capacity_);
            auto text = std::make_unique_for_overwrite<char[]>(capacity);
            if (size_) std::memcpy(text.get(), text_.get(), size_);
            text_ = std::move(text);
            capacity_ = capacity;
        }
        return text_.get() + size_;
    }
};

struct Event {
    std::string name, data;
    bool name_null = false, data_null = false;
    int len = 0;
};

Event make_event(std::string name, std::string payload);

// Appends to the queue; mu is held.
void queue_locked(Event e);
// The run loop's batch: the events of one instant of the market, delivered
// before the queue; empty, to be filled. mu is held.
Produced &batch_locked();
// Appends to the queue; takes mu.
void queue_all(Produced &&events);
// The oldest event to deliver, taken out of the batch or the queue so that
// it stays valid while the callback runs, and the callback to give it to.
struct Pending {
    char local[1024];
    std::string large;
    Event event;
    const char *name = nullptr, *data = nullptr;
    int len = 0;
    kqi_event_callback cb = nullptr;
};
// Takes the oldest event into p; false when none is queued. mu is held.
bool take_locked(Pending &p);
// Gives a taken event to its callback, counting it in delivered; mu is not held.
void deliver(const Pending &p, int &delivered);
// Delivers the oldest queued event, counting it in delivered when a callback
// took it; false when none is queued. Takes mu only around the queue.
bool deliver_one(int &delivered);
// Delivers e to the callback, if there is one. Takes mu only to read the callback.
void emit(const Event &e);
// Empties the queue and turns the fast event source off; mu is held. The callback is kept.
void reset_events_locked();

}  // namespace kqsim
