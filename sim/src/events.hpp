// The event queue and the event callback: events are delivered in order, on
// the calling thread, never with mu held, so the callback may call back into
// the library.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kqsim {

// Events that a piece of the market produced, in delivery order: (name, JSON payload).
using Produced = std::vector<std::pair<std::string, std::string>>;

struct Event {
    std::string name, data;
    bool name_null = false, data_null = false;
    int len = 0;
};

Event make_event(std::string name, std::string payload);

// Appends to the queue; mu is held.
void queue_locked(Event e);
// Appends to the queue; takes mu.
void queue_all(Produced &&events);
// Delivers the oldest queued event, counting it in delivered when a callback
// took it; false when none is queued. Takes mu only around the queue.
bool deliver_one(int &delivered);
// Delivers e to the callback, if there is one. Takes mu only to read the callback.
void emit(const Event &e);
// Empties the queue and turns the fast event source off; mu is held. The callback is kept.
void reset_events_locked();

}  // namespace kqsim
