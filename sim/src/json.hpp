// A small JSON reader and writer for the market mode's requests, responses
// and event payloads. Numbers are doubles when read; objects keep their key
// order.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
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

// Appends JSON text to out. Keys and values go in document order; commas
// are placed by the writer. Nesting deeper than 63 levels is not supported.
class Writer {
public:
    explicit Writer(std::string &out) : out_(out) {}

    Writer &open_object() { return open('{'); }
    Writer &close_object() { return close('}'); }
    Writer &open_array() { return open('['); }
    Writer &close_array() { return close(']'); }

    Writer &key(std::string_view k) {
        separate();
        quoted(k);
        out_ += ": ";
        after_key_ = true;
        return *this;
    }
    Writer &text(std::string_view s) {
        separate();
        quoted(s);
        return *this;
    }
    Writer &integer(long long v) {
        separate();
        integer_text(v);
        return *this;
    }
    // Whole numbers without a fraction, others in their shortest exact form.
    Writer &number(double d) {
        separate();
        if (!std::isfinite(d)) out_ += "null";
        else if (d == 0) out_ += '0';  // no "-0"
        else if (d == std::floor(d) && std::fabs(d) < 1e15) integer_text(static_cast<long long>(d));
        else {
            char buf[32];
            auto r = std::to_chars(buf, buf + sizeof buf, d);
            out_.append(buf, r.ptr);
        }
        return *this;
    }
    // An amount of whole cents as a decimal: 1490 -> 14.9, -5 -> -0.05, 1200 -> 12.
    Writer &money(long long cents) {
        separate();
        std::uint64_t mag = cents < 0 ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
        if (cents < 0) out_ += '-';
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, mag / 100);  // unsigned: LLONG_MIN has no positive
        out_.append(buf, r.ptr);
        unsigned frac = static_cast<unsigned>(mag % 100);
        if (frac) {
            out_ += '.';
            out_ += static_cast<char>('0' + frac / 10);
            if (frac % 10) out_ += static_cast<char>('0' + frac % 10);
        }
        return *this;
    }
    Writer &boolean(bool b) {
        separate();
        out_ += b ? "true" : "false";
        return *this;
    }
    // Text that is already JSON.
    Writer &raw(std::string_view encoded) {
        separate();
        out_ += encoded;
        return *this;
    }

private:
    std::string &out_;
    std::uint64_t has_items_ = 0;  // bit d: the container at depth d has an item
    int depth_ = 0;
    bool after_key_ = false;

    void separate() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (depth_ > 0) {
            std::uint64_t bit = std::uint64_t{1} << depth_;
            if (has_items_ & bit) out_ += ", ";
            has_items_ |= bit;
        }
    }
    Writer &open(char c) {
        separate();
        out_ += c;
        ++depth_;
        has_items_ &= ~(std::uint64_t{1} << depth_);
        return *this;
    }
    Writer &close(char c) {
        --depth_;
        out_ += c;
        return *this;
    }
    void integer_text(long long v) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, r.ptr);
    }
    void quoted(std::string_view s) {
        out_ += '"';
        for (char ch : s) {
            auto c = static_cast<unsigned char>(ch);
            if (c == '"' || c == '\\') {
                out_ += '\\';
                out_ += static_cast<char>(c);
            } else if (c == '\n') {
                out_ += "\\n";
            } else if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out_ += buf;
            } else {
                out_ += static_cast<char>(c);
            }
        }
        out_ += '"';
    }
};

// s as a JSON string, for messages.
inline std::string quote(std::string_view s) {
    std::string out;
    Writer(out).text(s);
    return out;
}

}  // namespace kqsim::json
