// Text helpers shared by the settings, CSV and request parsers.
#pragma once

#include <charconv>
#include <string_view>
#include <vector>

namespace kqsim {

// s cut at every sep, each part without surrounding spaces.
inline std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    while (true) {
        auto p = s.find(sep);
        auto part = s.substr(0, p);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        out.push_back(part);
        if (p == std::string_view::npos) return out;
        s.remove_prefix(p + 1);
    }
}

// text is exactly one number in [lo, hi].
inline bool number_in(std::string_view text, double lo, double hi, double &out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size() && !text.empty() && out >= lo && out <= hi;
}

// 1 to 32 printable ASCII characters, none of them a separator or a quote.
inline bool valid_symbol(std::string_view s) {
    if (s.empty() || s.size() > 32) return false;
    for (char ch : s)
        if (auto c = static_cast<unsigned char>(ch); c <= ' ' || c >= 0x7f || c == ',' || c == ':' || c == '"' || c == '\\') return false;
    return true;
}

}  // namespace kqsim
