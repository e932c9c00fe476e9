// Journal, scripted results, faults and fast mode, with their control functions.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "kqsim.h"
#include "names.hpp"
#include "state.hpp"

namespace kqsim {

namespace {

// 2^30 bytes (1 GiB), which still fits the int that lengths are returned in.
constexpr int kHugeLen = 1 << 30;
constexpr int kDefaultFastSize = 16;
// Static storage, so fast mode has a valid buffer before any size is set.
char default_fast[kDefaultFastSize] = {};

}  // namespace

std::mutex mu;
std::atomic<bool> fast_mode{false};
std::atomic<bool> journal_on{true};
std::atomic<const char *> fast_res{default_fast};
std::atomic<int> fast_len{kDefaultFastSize};

namespace {

// Turns each function of the lists into a string literal, which lives as long as the process. The
// order of the lists is the index order of kqsim_function_name.
#define KQ_NAME(fn) #fn,
constexpr const char *kNames[] = {KQ_BUFFER_FNS(KQ_NAME) KQ_REQUEST_FNS(KQ_NAME) KQ_OTHER_FNS(KQ_NAME)};
#undef KQ_NAME
constexpr int kNameCount = static_cast<int>(std::size(kNames));

// Holds fn as a pointer without copying the text, so it must outlive the journal.
struct Entry {
    const char *fn;
    Args args;
};

// A deque so that entries never move while the journal grows.
std::deque<Entry> journal;
// Keyed by views of the SDK's own names (kNames or __func__).
std::unordered_map<std::string_view, Script> scripts;
// Node-based, so returned pointers survive rehashing.
std::unordered_set<std::string> pool;

// The last refusals' texts: a caller may still read the one before the newest.
std::deque<std::string> refusals;
constexpr std::size_t kKeptRefusals = 8;

// Fast-mode buffers are never freed: a caller may still hold an older one.
std::vector<std::unique_ptr<char[]>> fast_buffers;
// Size of the buffer fast_res points to. It never shrinks, not even on reset.
std::size_t fast_capacity = kDefaultFastSize;

// Finds the name by its text and returns the literal from kNames. The script map keys are views,
// so a key made from a caller's own string would dangle once that string is gone.
const char *canonical(const char *fn) {
    if (!fn) return nullptr;
    for (const char *n : kNames)
        if (std::strcmp(n, fn) == 0) return n;
    return nullptr;
}

// Read-only zero pages, mapped once and left for the life of the process.
const char *huge_buffer() {
    // A static local is initialised once even with several threads calling. A failed mapping is
    // remembered as nullptr and not tried again.
    static const char *buf = [] {
        void *p = mmap(nullptr, static_cast<std::size_t>(kHugeLen), PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        return p == MAP_FAILED ? nullptr : static_cast<const char *>(p);
    }();
    return buf;
}

// Allocates only to grow: from 16, a size of 100 makes a new buffer, and a later 40 keeps that
// buffer and just lowers the length. Takes mu, so the caller must not hold it.
int set_fast_size(int size) {
    if (size < 0) return -1;
    std::lock_guard lock(mu);
    auto n = static_cast<std::size_t>(size);
    if (n > fast_capacity) {
        fast_buffers.push_back(std::make_unique<char[]>(n));  // zero-filled
        fast_capacity = n;
        fast_res.store(fast_buffers.back().get(), std::memory_order_relaxed);
    }
    fast_len.store(size, std::memory_order_relaxed);
    return 0;
}

// Appends the bytes of v in the machine's own byte order, without padding or alignment.
template <class T>
void put_raw(std::string &out, T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.append(b, sizeof(T));
}

// Layout: name length (32 bits), name, argument count (32 bits), then for each argument a tag byte
// and its value. The int 5 becomes the tag 2 and eight bytes.
void encode(std::string &out, const Entry &e) {
    std::string_view fn(e.fn);
    put_raw(out, static_cast<std::uint32_t>(fn.size()));
    out.append(fn);
    put_raw(out, static_cast<std::uint32_t>(e.args.size()));
    for (const Arg &a : e.args) {
        // The tag is the position in Arg: 0 null, 1 bytes, 2 integer, 3 double, 4 bool. Reordering
        // Arg changes the dump format. A null has no value after its tag.
        out.push_back(static_cast<char>(a.index()));
        if (auto s = std::get_if<std::string>(&a)) {
            put_raw(out, static_cast<std::uint32_t>(s->size()));
            out.append(*s);
        } else if (auto i = std::get_if<long long>(&a)) {
            put_raw(out, static_cast<std::int64_t>(*i));
        } else if (auto d = std::get_if<double>(&a)) {
            put_raw(out, *d);
        } else if (auto b = std::get_if<bool>(&a)) {
            out.push_back(*b ? 1 : 0);
        }
    }
}

// Applies change to fn's script under the lock; -1 for an unknown name.
template <class F>
int edit(const char *fn, F change) {
    const char *name = canonical(fn);
    if (!name) return -1;
    std::lock_guard lock(mu);
    // Creates a default script on first use. change runs with mu held, which intern relies on, so
    // it must not take mu itself.
    change(scripts[name]);
    return 0;
}

}  // namespace

void append(const char *fn, Args &&args) {
    std::lock_guard lock(mu);
    journal.push_back(Entry{fn, std::move(args)});
}

// Adding or dropping at the ends of a deque leaves the other strings in place, so a text handed
// out earlier stays readable through the next seven refusals, unless a reset comes first.
void set_refusal_locked(std::string why) {
    refusals.push_back(std::move(why));
    if (refusals.size() > kKeptRefusals) refusals.pop_front();
}

void set_refusal(std::string why) {
    std::lock_guard lock(mu);
    set_refusal_locked(std::move(why));
}

const char *refusal_locked() { return refusals.empty() ? "" : refusals.back().c_str(); }

// Returns a copy, so the lock is released before the script is used. The strings it points to
// belong to pool and last until reset_state.
Script script_of(const char *fn) {
    std::lock_guard lock(mu);
    auto it = scripts.find(fn);
    return it == scripts.end() ? Script{} : it->second;
}

// Equal texts share one string. Takes no lock: the caller must hold mu, as the script setters do
// through edit.
const std::string *intern(std::string s) {
    return &*pool.insert(std::move(s)).first;
}

// Starts from the scripted bytes, or an empty text, and lets the fault alter pointer and length.
// The bytes are not copied: res points into pool. The scripted status is returned whatever the
// fault.
int respond(const char *fn, char **res, int *res_len) {
    Script s = script_of(fn);
    const char *data = s.response ? s.response->data() : "";
    int len = s.response ? static_cast<int>(s.response->size()) : 0;
    switch (s.fault) {
    case Fault::null_res:
        data = nullptr;
        // An empty response gets a length of 8, so that this fault always pairs a null pointer
        // with a positive length, unlike null_empty.
        if (len == 0) len = 8;
        break;
    case Fault::null_empty:
        data = nullptr;
        len = 0;
        break;
    case Fault::negative_len: len = -1; break;
    case Fault::huge_len:
        data = huge_buffer();
        len = kHugeLen;
        break;
    // null_text changes nothing here; it acts in text_result.
    default: break;
    }
    if (res) *res = const_cast<char *>(data);
    if (res_len) *res_len = len;
    return s.status.value_or(0);
}

const char *text_result(const char *fn, const char *fallback) {
    Script s = script_of(fn);
    if (s.fault == Fault::null_text) return nullptr;
    return s.text ? s.text->c_str() : fallback;
}

void reset_state() {
    fast_mode.store(false);
    journal_on.store(true);
    // Must come before the lock below: set_fast_size takes mu itself, and a std::mutex cannot be
    // locked twice by one thread.
    set_fast_size(kDefaultFastSize);
    std::lock_guard lock(mu);
    journal.clear();
    scripts.clear();
    // Ends the life of every interned string, including response and text pointers already handed
    // to callers.
    pool.clear();
    refusals.clear();
}

}  // namespace kqsim

using namespace kqsim;

KQ_EXPORT int kqsim_function_count(void) { return kNameCount; }

KQ_EXPORT const char *kqsim_function_name(int i) {
    return i >= 0 && i < kNameCount ? kNames[i] : nullptr;
}

KQ_EXPORT int kqsim_journal_count(void) {
    std::lock_guard lock(mu);
    return static_cast<int>(journal.size());
}

KQ_EXPORT void kqsim_clear_journal(void) {
    std::lock_guard lock(mu);
    journal.clear();
}

KQ_EXPORT void kqsim_set_journal(int on) { journal_on.store(on != 0); }

// Encodes the entries from first on and returns how many there were, or -1 when malloc fails. A
// negative first counts as 0; one past the end gives 0 entries and length 0. The caller owns the
// buffer and releases it with kqsim_free.
KQ_EXPORT int kqsim_journal_dump(int first, char **buf, long long *len) {
    std::string out;
    int count = 0;
    {
        std::lock_guard lock(mu);
        for (std::size_t i = first > 0 ? static_cast<std::size_t>(first) : 0; i < journal.size(); ++i, ++count)
            encode(out, journal[i]);
    }
    // The extra byte keeps the request above zero, so a null result can only mean failure, even
    // for an empty dump.
    char *p = static_cast<char *>(std::malloc(out.size() + 1));
    if (!p) return -1;
    std::memcpy(p, out.data(), out.size());
    *buf = p;
    *len = static_cast<long long>(out.size());
    return count;
}

KQ_EXPORT void kqsim_free(void *p) { std::free(p); }

KQ_EXPORT int kqsim_script_status(const char *fn, int status) {
    return edit(fn, [&](Script &s) { s.status = status; });
}

KQ_EXPORT int kqsim_script_response(const char *fn, const char *data, int len) {
    // -2 marks bad arguments, apart from the -1 edit returns for an unknown function. Null data
    // with length 0 is an empty response.
    if (len < 0 || (!data && len > 0)) return -2;
    std::string bytes(data ? data : "", static_cast<std::size_t>(len));
    return edit(fn, [&](Script &s) { s.response = intern(std::move(bytes)); });
}

KQ_EXPORT int kqsim_script_text(const char *fn, const char *text) {
    // A null text brings back the function's fallback.
    return edit(fn, [&](Script &s) { s.text = text ? intern(text) : nullptr; });
}

KQ_EXPORT int kqsim_script_fault(const char *fn, const char *fault) {
    static constexpr std::pair<std::string_view, Fault> kFaults[] = {
        {"none", Fault::none},
        {"null_res", Fault::null_res},
        {"null_empty", Fault::null_empty},
        {"negative_len", Fault::negative_len},
        {"huge_len", Fault::huge_len},
        {"null_text", Fault::null_text},
    };
    // A function has one fault at a time: a new one replaces the old, and "none" clears it. A null
    // or unknown fault name gives -2 before fn is looked at.
    for (auto [name, f] : kFaults)
        if (fault && name == fault) return edit(fn, [f = f](Script &s) { s.fault = f; });
    return -2;
}

KQ_EXPORT void kqsim_set_fast(int on) { fast_mode.store(on != 0); }

KQ_EXPORT int kqsim_set_fast_response_size(int size) { return set_fast_size(size); }
