// A small JSON reader and writer for the market mode's requests, responses
// and event payloads. Numbers are doubles; objects keep their key order.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kqsim::json {

struct Field;

struct Value {
    enum Type { null, boolean, number, string, array, object } type = null;
    bool b = false;
    double n = 0;
    std::string s;
    std::vector<Value> items;                          // array
    std::vector<Field> fields;                         // object

    const Value *get(std::string_view key) const;
};

struct Field {
    std::string first;
    Value second;
};

inline const Value *Value::get(std::string_view key) const {
    if (type != object) return nullptr;
    for (auto &[k, v] : fields)
        if (k == key) return &v;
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
            v.fields.push_back({std::move(key), std::move(item)});
            ws();
            if (lit(",")) continue;
            if (lit("}")) return true;
            return (fail("expected , or }"), false);
        }
    }
};

inline std::string quote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') { out += '\\'; out += static_cast<char>(c); }
        else if (c == '\n') out += "\\n";
        else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else out += static_cast<char>(c);
    }
    return out + "\"";
}

inline std::string number(double d) {
    if (!std::isfinite(d)) return "null";
    if (d == 0) return "0";  // no "-0"
    if (d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    return ec == std::errc{} ? std::string(buf, end) : "0";
}

inline std::string integer(long long v) { return std::to_string(v); }

// Object fields as (key, already encoded value).
using Fields = std::vector<std::pair<std::string, std::string>>;

inline std::string object(const Fields &fields) {
    std::string out = "{";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ", ";
        out += quote(fields[i].first);
        out += ": ";
        out += fields[i].second;
    }
    return out + "}";
}

inline std::string array(const std::vector<std::string> &items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += items[i];
    }
    return out + "]";
}

}  // namespace kqsim::json
