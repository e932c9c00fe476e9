// The event queue, the callback, kqi_poll and fast mode's event source.
#include "events.hpp"

#include <algorithm>
#include <cstring>
#include <deque>

#include "kqsdk/kqsdk.h"
#include "state.hpp"

namespace kqsim {

namespace {

kqi_event_callback callback = nullptr;
std::deque<Event> queue;
// The market's events of the current instant, delivered before the queue;
// batch_next is the first one not yet taken.
Produced batch;
std::size_t batch_next = 0;
// Fast mode's event source: one fixed event that kqi_poll delivers a set
// number of times, straight from a loop, so that benchmarks measure the
// callback rather than the queue.
std::string fast_event_name, fast_event_data;
long long fast_event_count = 0;

void call(kqi_event_callback cb, const Event &e) {
    cb(e.name_null ? nullptr : e.name.c_str(), e.data_null ? nullptr : e.data.data(), e.len);
}

}  // namespace

Event make_event(std::string name, std::string payload) {
    Event e{std::move(name), std::move(payload)};
    e.len = static_cast<int>(e.data.size());
    return e;
}

void queue_locked(Event e) { queue.push_back(std::move(e)); }

Produced &batch_locked() {
    // Events left over (a stop in the middle of an instant) keep their place, ahead of the queue.
    for (std::size_t i = batch.size(); i-- > batch_next;)
        queue.push_front(make_event(batch.name(i), std::string(batch.payload(i))));
    batch.clear();
    batch_next = 0;
    return batch;
}

void queue_all(Produced &&events) {
    if (events.empty()) return;
    std::lock_guard lock(mu);
    for (std::size_t i = 0; i < events.size(); ++i)
        queue.push_back(make_event(events.name(i), std::string(events.payload(i))));
}

bool take_locked(Pending &p) {
    // An event of the batch is copied out before the callback runs: the
    // callback may run the loop again, which fills the batch afresh.
    if (batch_next < batch.size()) {
        std::string_view payload = batch.payload(batch_next);
        p.name = batch.name(batch_next);
        if (payload.size() <= sizeof p.local) {
            std::memcpy(p.local, payload.data(), payload.size());
            p.data = p.local;
        } else {
            p.large.assign(payload);
            p.data = p.large.data();
        }
        p.len = static_cast<int>(payload.size());
        if (++batch_next == batch.size()) {
            batch.clear();
            batch_next = 0;
        }
    } else if (queue.empty()) {
        return false;
    } else {
        p.event = std::move(queue.front());
        queue.pop_front();
        p.name = p.event.name_null ? nullptr : p.event.name.c_str();
        p.data = p.event.data_null ? nullptr : p.event.data.data();
        p.len = p.event.len;
    }
    p.cb = callback;
    return true;
}

void deliver(const Pending &p, int &delivered) {
    if (p.cb) {
        p.cb(p.name, p.data, p.len);
        ++delivered;
    }
}

bool deliver_one(int &delivered) {
    Pending p;
    {
        std::lock_guard lock(mu);
        if (!take_locked(p)) return false;
    }
    deliver(p, delivered);
    return true;
}

void emit(const Event &e) {
    kqi_event_callback cb;
    {
        std::lock_guard lock(mu);
        cb = callback;
    }
    if (cb) call(cb, e);
}

void reset_events_locked() {
    queue.clear();
    batch.clear();
    batch_next = 0;
    fast_event_count = 0;
}

}  // namespace kqsim

using namespace kqsim;

KQ_EXPORT int kqi_set_event_callback_pb(kqi_event_callback cb) {
    if (auto s = enter(__func__, cb != nullptr)) return *s;
    std::lock_guard lock(mu);
    callback = cb;
    return 0;
}

KQ_EXPORT void kqsim_set_fast_events(const char *name, const char *data, int len, long long count) {
    std::lock_guard lock(mu);
    fast_event_name = name ? name : "";
    fast_event_data.assign(data ? data : "", data && len > 0 ? static_cast<std::size_t>(len) : 0);
    fast_event_count = count > 0 ? count : 0;
}

KQ_EXPORT int kqi_poll(void) {
    if (fast() && fast_event_count > 0) {
        kqi_event_callback cb = callback;
        const char *name = fast_event_name.c_str(), *data = fast_event_data.data();
        int len = static_cast<int>(fast_event_data.size());
        for (long long i = 0; cb && i < fast_event_count; ++i) cb(name, data, len);
        return cb ? static_cast<int>(fast_event_count) : 0;
    }
    if (auto s = enter(__func__)) return *s;
    int delivered = 0;
    while (deliver_one(delivered)) {}
    return delivered;
}

KQ_EXPORT int kqsim_queue_event_ex(const char *name, int name_is_null, const char *data, int data_size,
                                   int data_is_null, int len) {
    if (data_size < 0) return -1;
    Event e;
    e.name_null = !name || name_is_null;
    if (!e.name_null) e.name = name;
    e.data_null = !data || data_is_null;
    if (!e.data_null) {
        e.data.assign(data, static_cast<std::size_t>(data_size));
        // A length past the payload must still be readable.
        if (len > data_size) e.data.resize(static_cast<std::size_t>(len));
    }
    e.len = len;
    std::lock_guard lock(mu);
    queue.push_back(std::move(e));
    return 0;
}

KQ_EXPORT int kqsim_queue_event(const char *name, const char *data, int len) {
    return kqsim_queue_event_ex(name, 0, data, std::max(len, 0), 0, len);
}

KQ_EXPORT int kqsim_pending_events(void) {
    std::lock_guard lock(mu);
    return static_cast<int>(queue.size() + batch.size() - batch_next);
}
