// The state every part of the simulated kqsdk shares (state.cpp): the lock,
// the journal, scripted results and faults, fast mode, the last refusal.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#define KQ_EXPORT extern "C" __attribute__((visibility("default")))

namespace kqsim {

// One journaled argument: a NULL pointer, bytes, an int, a double or a bool.
using Arg = std::variant<std::monostate, std::string, long long, double, bool>;
using Args = std::vector<Arg>;

// A request pointer with its length; journaled as bytes then the length.
struct Req {
    const char *data;
    int len;
};

inline void put(Args &a, const char *s) {
    if (s) a.emplace_back(std::in_place_type<std::string>, s);
    else a.emplace_back();
}
inline void put(Args &a, Req r) {
    if (r.data && r.len >= 0)
        a.emplace_back(std::in_place_type<std::string>, r.data, static_cast<std::size_t>(r.len));
    else
        a.emplace_back();
    a.emplace_back(std::in_place_type<long long>, r.len);
}
inline void put(Args &a, int v) { a.emplace_back(std::in_place_type<long long>, v); }
inline void put(Args &a, double v) { a.emplace_back(std::in_place_type<double>, v); }
inline void put(Args &a, bool v) { a.emplace_back(std::in_place_type<bool>, v); }

enum class Fault { none, null_res, null_empty, negative_len, huge_len, null_text };

struct Script {
    std::optional<int> status;
    const std::string *response = nullptr;  // interned; nullptr means b""
    const std::string *text = nullptr;      // interned; nullptr means the default text
    Fault fault = Fault::none;
};

// Guards every piece of mutable state except the atomics.
extern std::mutex mu;
extern std::atomic<bool> fast_mode;
extern std::atomic<bool> journal_on;
extern std::atomic<const char *> fast_res;
extern std::atomic<int> fast_len;

inline bool fast() noexcept { return fast_mode.load(std::memory_order_relaxed); }

void append(const char *fn, Args &&args);
Script script_of(const char *fn);
// Stable copy of s, valid until reset.
const std::string *intern(std::string s);
// Journal, scripts and fast mode back to their defaults; takes mu.
void reset_state();

// fn is always a function's own __func__, so it outlives the journal.
template <class... A>
void record(const char *fn, A... a) {
    if (!journal_on.load(std::memory_order_relaxed)) return;
    Args args;
    args.reserve(2 * sizeof...(A));
    (put(args, a), ...);
    append(fn, std::move(args));
}

// Why the simulator last refused something (a setting, a CSV file, a request),
// the text of kqi_get_ext_errormsg until the next refusal or reset. The
// _locked form expects mu held.
void set_refusal(std::string why);
void set_refusal_locked(std::string why);
const char *refusal_locked();

// Fills (res, res_len) from fn's script and returns its status.
int respond(const char *fn, char **res, int *res_len);
// fn's scripted text, or fallback; NULL under the null_text fault.
const char *text_result(const char *fn, const char *fallback);

template <class... A>
void note(const char *fn, A... a) {
    if (fast()) return;
    record(fn, a...);
}

template <class... A>
int status_call(const char *fn, A... a) {
    if (fast()) return 0;
    record(fn, a...);
    return script_of(fn).status.value_or(0);
}

template <class... A>
int exchange(const char *fn, char **res, int *res_len, A... a) {
    if (fast()) {
        if (res) *res = const_cast<char *>(fast_res.load(std::memory_order_relaxed));
        if (res_len) *res_len = fast_len.load(std::memory_order_relaxed);
        return 0;
    }
    record(fn, a...);
    return respond(fn, res, res_len);
}

template <class... A>
const char *text_call(const char *fn, const char *fallback, A... a) {
    if (fast()) return fallback;
    record(fn, a...);
    return text_result(fn, fallback);
}

// For functions with behaviour: journals, then returns a scripted status that
// replaces the behaviour, if any.
template <class... A>
std::optional<int> enter(const char *fn, A... a) {
    if (fast()) return std::nullopt;
    record(fn, a...);
    return script_of(fn).status;
}

}  // namespace kqsim
