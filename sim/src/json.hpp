// A small JSON reader and writer for the market mode's requests, responses
// and event payloads. Numbers are doubles when read; objects keep their key
// order.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kqsim::json {

struct Member;

struct Value {
    enum Type { null, boolean, number, string, array, object } type = null;
    bool b = false;
    double n = 0;
    std::string s;
    std::vector<Value> items;    // array
    std::vector<Member> fields;  // object, in document order

    const Value *get(std::string_view key) const;
};

// Defined after Value: a vector may name an incomplete element type, a pair
// may not.
struct Member {
    std::string key;
    Value value;
};

inline const Value *Value::get(std::string_view key) const {
    if (type != object) return nullptr;
    for (auto &m : fields)
        if (m.key == key) return &m.value;
    return nullptr;
}

class Parser {
public:
    explicit Parser(std::string_view text) : t_(text) {}

    // The document, or nullopt with error() set.
    std::optional<Value> parse() {
        Value v;
        ws();
        if (!value(v, 0)) return std::nullopt;
        ws();
        if (i_ != t_.size()) return fail("trailing characters");
        return v;
    }
    const std::string &error() const { return err_; }

private:
    std::string_view t_;
    std::size_t i_ = 0;
    std::string err_;

    std::nullopt_t fail(const char *what) {
        if (err_.empty()) err_ = std::string(what) + " at offset " + std::to_string(i_);
        return std::nullopt;
    }
    void ws() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
    }
    bool lit(std::string_view w) {
        if (t_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }
    bool value(Value &v, int depth) {
        if (depth > 32) return (fail("nested too deeply"), false);
        if (i_ >= t_.size()) return (fail("unexpected end"), false);
        char c = t_[i_];
        if (c == '{') return obj(v, depth);
        if (c == '[') return arr(v, depth);
        if (c == '"') {
            v.type = Value::string;
            return str(v.s);
        }
        if (lit("true")) { v.type = Value::boolean; v.b = true; return true; }
        if (lit("false")) { v.type = Value::boolean; v.b = false; return true; }
        if (lit("null")) { v.type = Value::null; return true; }
        return num(v);
    }
    bool num(Value &v) {
        std::size_t start = i_;
        if (i_ < t_.size() && t_[i_] == '-') ++i_;
        while (i_ < t_.size() && ((t_[i_] >= '0' && t_[i_] <= '9') || t_[i_] == '.' || t_[i_] == 'e' ||
                                  t_[i_] == 'E' || t_[i_] == '+' || t_[i_] == '-'))
            ++i_;
        double d = 0;
        auto [end, ec] = std::from_chars(t_.data() + start, t_.data() + i_, d);
        if (start == i_ || ec != std::errc{} || end != t_.data() + i_ || !std::isfinite(d))
            return (i_ = start, fail("bad value"), false);
        v.type = Value::number;
        v.n = d;
        return true;
    }
    bool str(std::string &out) {
        ++i_;  // opening quote
        while (i_ < t_.size()) {
            char c = t_[i_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return (fail("control character in string"), false);
            if (c != '\\') { out += c; continue; }
            if (i_ >= t_.size()) break;
            char e = t_[i_++];
            switch (e) {
            case '"': case '\\': case '/': out += e; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                if (i_ + 4 > t_.size()) return (fail("bad escape"), false);
                unsigned cp = 0;
                auto [end, ec] = std::from_chars(t_.data() + i_, t_.data() + i_ + 4, cp, 16);
                if (ec != std::errc{} || end != t_.data() + i_ + 4) return (fail("bad escape"), false);
                i_ += 4;
                if (cp < 0x80) out += static_cast<char>(cp);
                else if (cp < 0x800) {
                    out += static_cast<char>(0xC0 | (cp >> 6));
                    out += static_cast<char>(0x80 | (cp & 0x3F));
                } else {
                    out += static_cast<char>(0xE0 | (cp >> 12));
                    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (cp & 0x3F));
                }
                break;
            }
            default: return (fail("bad escape"), false);
            }
        }
        return (fail("unterminated string"), false);
    }
    bool arr(Value &v, int depth) {
        v.type = Value::array;
        ++i_;
        ws();
        if (lit("]")) return true;
        for (;;) {
            Value item;
            ws();
            if (!value(item, depth + 1)) return false;
            v.items.push_back(std::move(item));
            ws();
            if (lit(",")) continue;
            if (lit("]")) return true;
            return (fail("expected , or ]"), false);
        }
    }
    bool obj(Value &v, int depth) {
        v.type = Value::object;
        ++i_;
        ws();
        if (lit("}")) return true;
        for (;;) {
            ws();
            if (i_ >= t_.size() || t_[i_] != '"') return (fail("expected a key"), false);
            std::string key;
            if (!str(key)) return false;
            ws();
            if (!lit(":")) return (fail("expected :"), false);
            ws();
            Value item;
            if (!value(item, depth + 1)) return false;
            v.fields.push_back(Member{std::move(key), std::move(item)});
            ws();
            if (lit(",")) continue;
            if (lit("}")) return true;
            return (fail("expected , or }"), false);
        }
    }
};

// Writing at a cursor: each function writes one piece of JSON text at p,
// which must have room for it, and returns the end. Kept in a local variable,
// the cursor stays in a register, where the buffer's bytes cannot alias it.
namespace cursor {

constexpr std::size_t kNumber = 24;  // room for any number's text

inline char *copy(char *p, const char *s, std::size_t n) {
    std::memcpy(p, s, n);
    return p + n;
}
template <std::size_t N>
[[gnu::always_inline]] inline char *literal(char *p, const char (&s)[N]) {
    return copy(p, s, N - 1);
}

inline constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

[[gnu::always_inline]] inline char *pair(char *p, std::uint32_t v) { return copy(p, kPairs + 2 * v, 2); }
// Exactly eight digits of v < 10^8.
inline char *eight_digits(char *p, std::uint32_t v) {
    std::uint32_t hi = v / 10000, lo = v % 10000;
    p = pair(p, hi / 100);
    p = pair(p, hi % 100);
    p = pair(p, lo / 100);
    return pair(p, lo % 100);
}
// The digits of v < 10^8 without leading zeros: the count first, then pairs from the end.
inline char *small_digits(char *p, std::uint32_t v) {
    int n = v < 10 ? 1 : v < 100 ? 2 : v < 1000 ? 3 : v < 10000 ? 4 : v < 100000 ? 5 : v < 1000000 ? 6 : v < 10000000 ? 7 : 8;
    char *end = p + n, *q = end;
    for (; v >= 100; v /= 100) {
        q -= 2;
        pair(q, v % 100);
    }
    if (v >= 10) pair(q - 2, v);
    else q[-1] = static_cast<char>('0' + v);
    return end;
}
// The digits of v without leading zeros (at most 20).
inline char *digits(char *p, std::uint64_t v) {
    if (v < 100000000) return small_digits(p, static_cast<std::uint32_t>(v));
    std::uint64_t hi = v / 100000000;
    if (hi < 100000000) p = small_digits(p, static_cast<std::uint32_t>(hi));
    else p = eight_digits(small_digits(p, static_cast<std::uint32_t>(hi / 100000000)), static_cast<std::uint32_t>(hi % 100000000));
    return eight_digits(p, static_cast<std::uint32_t>(v % 100000000));
}
inline std::uint64_t magnitude(long long v) {
    return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);  // LLONG_MIN has no positive
}
inline char *integer(char *p, long long v) {
    if (v < 0) *p++ = '-';
    return digits(p, magnitude(v));
}
// An amount of whole cents as a decimal: 1490 -> 14.9, -5 -> -0.05, 1200 -> 12.
inline char *money(char *p, long long cents) {
    if (cents < 0) *p++ = '-';
    std::uint64_t mag = magnitude(cents);
    p = digits(p, mag / 100);
    if (auto frac = static_cast<std::uint32_t>(mag % 100)) {
        *p++ = '.';
        *p++ = static_cast<char>('0' + frac / 10);
        if (frac % 10) *p++ = static_cast<char>('0' + frac % 10);
    }
    return p;
}
constexpr std::size_t kWideNumber = 44;  // room for any wide amount's text
// The same for a wide sum of cents (a market or net value past 64 bits).
inline char *wide_money(char *p, __int128 cents) {
    if (cents >= INT64_MIN && cents <= INT64_MAX) return money(p, static_cast<long long>(cents));
    if (cents < 0) *p++ = '-';
    auto mag = cents < 0 ? 0 - static_cast<unsigned __int128>(cents) : static_cast<unsigned __int128>(cents);
    char digits[40], *at = digits + sizeof digits;
    for (auto whole = mag / 100; whole; whole /= 10) *--at = static_cast<char>('0' + static_cast<int>(whole % 10));
    p = copy(p, at, static_cast<std::size_t>(digits + sizeof digits - at));
    if (auto frac = static_cast<std::uint32_t>(mag % 100)) {
        *p++ = '.';
        *p++ = static_cast<char>('0' + frac / 10);
        if (frac % 10) *p++ = static_cast<char>('0' + frac % 10);
    }
    return p;
}
// Whole numbers without a fraction, others in their shortest exact form.
inline char *number(char *p, double d) {
    if (!std::isfinite(d)) return literal(p, "null");
    if (d == 0) return literal(p, "0");  // no "-0"
    if (d == std::floor(d) && std::fabs(d) < 1e15) return integer(p, static_cast<long long>(d));
    return std::to_chars(p, p + kNumber, d).ptr;
}

inline bool needs_escape(unsigned char c) {
    static constexpr auto kTable = [] {
        std::array<bool, 256> table{};
        for (int i = 0; i < 0x20; ++i) table[static_cast<std::size_t>(i)] = true;
        table['"'] = table['\\'] = true;
        return table;
    }();
    return kTable[c];
}
// Room that quoted(s) may need.
inline std::size_t quoted_room(std::string_view s) { return 6 * s.size() + 2; }
// s between quotes: the stretches that need no escape are copied whole.
inline char *quoted(char *p, std::string_view s) {
    *p++ = '"';
    const char *at = s.data(), *end = at + s.size();
    while (at != end) {
        const char *run = at;
        while (at != end && !needs_escape(static_cast<unsigned char>(*at))) ++at;
        p = copy(p, run, static_cast<std::size_t>(at - run));
        if (at == end) break;
        auto c = static_cast<unsigned char>(*at++);
        *p++ = '\\';
        if (c == '"' || c == '\\') {
            *p++ = static_cast<char>(c);
        } else if (c == '\n') {
            *p++ = 'n';
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            p = literal(p, "u00");
            *p++ = kHex[c >> 4];
            *p++ = kHex[c & 15];
        }
    }
    *p++ = '"';
    return p;
}

// The members of one object, written in order: key() places the comma.
// Keys are the simulator's own names, written as they are, never escaped.
struct Members {
    char *p;
    bool first = true;

    template <std::size_t N>
    [[gnu::always_inline]] Members &key(const char (&k)[N]) {
        if (!first) p = literal(p, ", ");
        first = false;
        *p++ = '"';
        p = literal(p, k);
        p = literal(p, "\": ");
        return *this;
    }
    Members &text(std::string_view s) { return p = quoted(p, s), *this; }
    Members &raw(std::string_view encoded) { return p = copy(p, encoded.data(), encoded.size()), *this; }
    Members &integer(long long v) { return p = cursor::integer(p, v), *this; }
    Members &money(long long cents) { return p = cursor::money(p, cents), *this; }
};

}  // namespace cursor

// Appends JSON text to out. Keys and values go in document order; commas
// are placed by the writer. Nesting deeper than 63 levels is not supported.
//
// The text is gathered in a buffer inside the writer, in runs (keys, numbers
// and unescaped stretches of text each copied at once), and handed to out
// when the buffer fills, when the outermost value is complete and at the
// writer's end: out holds the whole document as soon as it is closed.
class Writer {
public:
    static constexpr std::size_t kRoom = 1024;  // the most that one fill() may write

    explicit Writer(std::string &out) : out_(out) {}
    ~Writer() { flush(); }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    Writer &open_object() { return open('{'); }
    Writer &close_object() { return close('}'); }
    Writer &open_array() { return open('['); }
    Writer &close_array() { return close(']'); }

    // Keys are the simulator's own names: written as they are, never escaped.
    Writer &key(std::string_view k) {
        separate();
        put("\"", 1);
        put(k.data(), k.size());
        put("\": ", 3);
        after_key_ = true;
        return *this;
    }
    Writer &text(std::string_view s) {
        separate();
        if (cursor::quoted_room(s) <= kRoom) {
            used(cursor::quoted(room(cursor::quoted_room(s)), s));
        } else {
            flush();
            std::string big(cursor::quoted_room(s), '\0');
            put(big.data(), static_cast<std::size_t>(cursor::quoted(big.data(), s) - big.data()));
        }
        return done();
    }
    Writer &integer(long long v) { return number_with(cursor::integer, v); }
    Writer &number(double d) { return number_with(cursor::number, d); }
    Writer &money(long long cents) { return number_with(cursor::money, cents); }
    // The same for a wide sum (a market or net value past 64 bits).
    Writer &money(__int128 cents) {
        return fill(cursor::kWideNumber, [cents](char *p) { return cursor::wide_money(p, cents); });
    }
    Writer &boolean(bool b) {
        separate();
        if (b) put("true", 4);
        else put("false", 5);
        return done();
    }
    // Text that is already JSON.
    Writer &raw(std::string_view encoded) {
        separate();
        put(encoded.data(), encoded.size());
        return done();
    }
    // One value of at most `most` (<= kRoom) bytes, written by fill(char *) -> end at a cursor.
    template <class Fill>
    Writer &fill(std::size_t most, Fill fill) {
        separate();
        used(fill(room(most)));
        return done();
    }

private:
    std::string &out_;
    char buf_[kRoom];
    std::size_t n_ = 0;            // bytes of buf_ not yet in out_
    std::uint64_t has_items_ = 0;  // bit d: the container at depth d has an item
    int depth_ = 0;
    bool after_key_ = false;

    void flush() {
        if (n_) out_.append(buf_, n_);
        n_ = 0;
    }
    // At least need (<= kRoom) bytes of buffer at the returned position.
    char *room(std::size_t need) {
        if (kRoom - n_ < need) flush();
        return buf_ + n_;
    }
    void used(char *end) { n_ = static_cast<std::size_t>(end - buf_); }
    void put(const char *s, std::size_t n) {
        if (n > kRoom / 2) {  // long: straight to out
            flush();
            out_.append(s, n);
            return;
        }
        used(cursor::copy(room(n), s, n));
    }
    template <class Format, class V>
    Writer &number_with(Format format, V v) {
        separate();
        used(format(room(cursor::kNumber), v));
        return done();
    }
    // The outermost value is complete: out gets it now.
    Writer &done() {
        if (depth_ == 0) flush();
        return *this;
    }
    void separate() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (depth_ > 0) {
            std::uint64_t bit = std::uint64_t{1} << depth_;
            if (has_items_ & bit) put(", ", 2);
            has_items_ |= bit;
        }
    }
    Writer &open(char c) {
        separate();
        put(&c, 1);
        ++depth_;
        has_items_ &= ~(std::uint64_t{1} << depth_);
        return *this;
    }
    Writer &close(char c) {
        --depth_;
        put(&c, 1);
        return done();
    }
};

// s as a JSON string.
inline std::string quote(std::string_view s) {
    std::string out;
    Writer(out).text(s);
    return out;
}

// The most bytes of a value that a message quotes.
constexpr std::size_t kExcerptBytes = 64;

// A value as a message quotes it: whole when at most kExcerptBytes long, else
// its first kExcerptBytes (fewer, to end on a whole UTF-8 character) followed
// by its length, "0000"... (3145728 bytes): a message stays short, whatever it names.
inline std::string excerpt(std::string_view s) {
    if (s.size() <= kExcerptBytes) return quote(s);
    std::size_t n = kExcerptBytes;
    while (n > kExcerptBytes - 3 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;  // a continuation byte
    return quote(s.substr(0, n)) + "... (" + std::to_string(s.size()) + " bytes)";
}

}  // namespace kqsim::json
