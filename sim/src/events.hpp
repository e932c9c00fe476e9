// The event queue and the event callback: events are delivered in order, on
// the calling thread, never with mu held, so the callback may call back into
// the library.
#pragma once

#include <concepts>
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
    // One more event, its payload written by write(json::Writer &).
    template <std::invocable<json::Writer &> Write>
    void add(const char *name, Write &&write) {
        std::size_t begin = text_.size();
        {
            json::Writer w(text_);
            write(w);
        }
        items_.push_back({name, begin, text_.size()});
    }
    void add(const char *name, std::string_view payload) {
        std::size_t begin = text_.size();
        text_ += payload;
        items_.push_back({name, begin, text_.size()});
    }
    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    const char *name(std::size_t i) const { return items_[i].name; }
    std::string_view payload(std::size_t i) const {
        return std::string_view(text_).substr(items_[i].begin, items_[i].end - items_[i].begin);
    }
    void clear() {
        text_.clear();
        items_.clear();
    }

private:
    struct Item {
        const char *name;
        std::size_t begin, end;
    };
    std::string text_;
    std::vector<Item> items_;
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
