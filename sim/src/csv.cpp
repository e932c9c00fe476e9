// The CSV reader of a replay: the file read in pieces, every row checked, the
// ticks kept by symbol.
#include "csv.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include "text.hpp"

namespace kqsim {

namespace {

constexpr std::size_t kReadPiece = 1u << 20;
constexpr std::size_t kMaxCsvSymbols = 10'000;
constexpr std::size_t kUnsortedDays = 4096;

// Calls line(text, number) for every line of the file (without its '\n'),
// reading it in pieces of 1 MiB: a line longer than that is gathered whole, so
// memory is bounded by the longest line. Stops at the first non-empty answer
// of line and returns it; else why the file cannot be read, or "". Every
// refusal names the file.
template <class Line>
std::string each_line(const std::string &path, Line line) {
    if (path.size() >= PATH_MAX)  // realpath would refuse it; the message quotes only its start
        return "csv file " + json::excerpt(path) + ": the path is longer than " + std::to_string(PATH_MAX - 1) + " bytes";
    std::string file = "csv file " + path + ": ";
    if (path.empty() || path[0] != '/') return file + "the path must be absolute (csv:///path/file.csv)";
    char *resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return file + "cannot open: " + std::strerror(errno);
    int fd = ::open(resolved, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    std::free(resolved);
    if (fd < 0) return file + "cannot open: " + std::strerror(errno);
    struct stat st;
    std::string err;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) err = file + "not a regular file";
    std::vector<char> buf(err.empty() ? kReadPiece : 0);
    std::string carry;  // the start of a line that the piece cut
    std::size_t number = 0;
    while (err.empty()) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = file + "cannot read: " + std::strerror(errno);
        if (n <= 0) break;
        std::string_view piece(buf.data(), static_cast<std::size_t>(n));
        for (auto nl = piece.find('\n'); err.empty(); nl = piece.find('\n')) {
            if (nl == std::string_view::npos) {
                carry.append(piece);
                break;
            }
            if (carry.empty()) {
                err = line(piece.substr(0, nl), ++number);
            } else {
                carry.append(piece.substr(0, nl));
                err = line(std::string_view(carry), ++number);
                carry.clear();
            }
            piece.remove_prefix(nl + 1);
        }
    }
    if (err.empty() && !carry.empty()) err = line(std::string_view(carry), ++number);
    ::close(fd);
    return err;
}

// A line as the rows read it: without the UTF-8 byte order mark that may open
// the file, and without the '\r' of a CR LF line end.
std::string_view plain(std::string_view line, std::size_t line_no) {
    if (line_no == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// s cut at every ',' into cells (kept, so that rows reuse its memory), each without surrounding spaces.
void split_into(std::vector<std::string_view> &cells, std::string_view s) {
    cells.clear();
    for (;;) {
        auto p = s.find(',');
        auto part = s.substr(0, p);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        cells.push_back(part);
        if (p == std::string_view::npos) return;
        s.remove_prefix(p + 1);
    }
}

// The line of the second row of symbol at instant t, found by reading the file
// again: a kept row has no line number, and only this refusal needs one. 0 if
// the file no longer has it.
std::size_t line_of_second(const std::string &path, const CsvColumns &cols, std::string_view symbol, long long t) {
    std::vector<std::string_view> cells;
    bool header = false;
    int seen = 0;
    std::size_t found = 0;
    each_line(path, [&](std::string_view line, std::size_t line_no) -> std::string {
        line = plain(line, line_no);
        if (line.empty() || line[0] == '#') return "";
        if (!header) {
            header = true;
            return "";
        }
        split_into(cells, line);
        auto cell = [&](int col) { return cells[static_cast<std::size_t>(col)]; };
        if (cells.size() != cols.width || cell(cols.symbol) != symbol || parse_time(cell(cols.time)) != t || ++seen < 2)
            return "";
        found = line_no;
        return "found";  // stops the reading
    });
    return found;
}

}  // namespace

std::string check_csv_row(const std::vector<std::string_view> &cells, const CsvColumns &cols, CsvTotals &totals,
                          CsvRow &row) {
    if (cells.size() != cols.width)
        return "expected " + std::to_string(cols.width) + " fields, found " + std::to_string(cells.size());
    auto cell = [&](int col) { return cells[static_cast<std::size_t>(col)]; };
    auto t = parse_time(cell(cols.time));
    if (!t) return "bad time " + json::excerpt(cell(cols.time)) + ": expected " + kTimeFormats;
    row.t = *t;
    row.symbol = cell(cols.symbol);
    if (!valid_symbol(row.symbol))
        return "bad symbol " + json::excerpt(row.symbol) + ": 1 to 32 printable characters, none of , : \\ \"";
    double price = 0, volume = 0;
    if (!number_in(cell(cols.price), 0.0001, kMaxPrice, price) || to_cents(price) < 1)
        return "bad price " + json::excerpt(cell(cols.price)) + ": a number from 0.005 to 1e7";
    row.price = to_cents(price);
    if (cols.volume >= 0 &&
        (!number_in(cell(cols.volume), 0, kMaxCsvVolume, volume) || volume != std::floor(volume)))
        return "bad volume " + json::excerpt(cell(cols.volume)) + ": a whole number from 0 to 1e15";
    row.volume = static_cast<long long>(volume);
    row.factor = 1;
    if (cols.factor >= 0 && !number_in(cell(cols.factor), kMinCsvFactor, kMaxCsvFactor, row.factor))
        return "bad adj_factor " + json::excerpt(cell(cols.factor)) + ": a number from 0.0001 to 10000";
    // price <= 1e9 cents and volume <= 1e15: the product is checked, the sums bounded.
    if (row.volume > kMaxCsvTotal - totals.volume) return "the volumes of the file add up to more than 1e18";
    Cents amount = 0;
    if (__builtin_mul_overflow(row.price, row.volume, &amount) || amount > kMaxCsvTotal - totals.amount)
        return "the amounts (price x volume) of the file add up to more than 1e16";
    totals.amount += amount;
    totals.volume += row.volume;
    return "";
}

// Header "time,symbol,price[,volume][,adj_factor]" in any order; '#' lines and blank lines skipped.
// Ticks outside the sessions of a weekday are checked like the others, then
// counted in p.skipped and left out. Every refusal names the file, and the
// line when there is one. The file is read once, in pieces; each tick is kept
// as a Row of 24 bytes in its symbol's replay, in file order, and a replay
// that the file had out of time order is sorted afterwards.
std::string parse_csv(const std::string &path, Prices &p) {
    CsvColumns cols;
    CsvTotals totals;
    bool header = false;
    std::vector<std::string_view> cells;
    std::map<std::string, std::size_t, std::less<>> by_name;
    std::vector<std::string> names;
    std::vector<bool> in_order;
    std::size_t ticks = 0, last = SIZE_MAX;  // last: the series of the row before
    std::string second;                      // the first row at the instant of its symbol's row before
    std::string file = "csv file " + path;
    auto at_line = [&](std::size_t n) { return file + " line " + std::to_string(n) + ": "; };
    auto second_tick = [&](std::size_t line_no, std::string_view name, long long t) {
        return (line_no ? at_line(line_no) : file + ": ") + "a second tick of " + std::string(name) + " at " + time_text(t);
    };
    p.replays.clear();
    auto row_of = [&](std::string_view line, std::size_t line_no) -> std::string {
        line = plain(line, line_no);
        // A '\r' left inside a line: the file's lines end in CR alone, and this one holds several. Looked
        // for only where such a line would pass or be refused for another reason: no cost to a good row.
        auto cr_alone = [&] { return line.find('\r') != std::string_view::npos; };
        const char *kCrAlone = "a line end of CR alone: lines must end in LF or CR LF";
        if (line.empty()) return "";
        if (line[0] == '#' || !header) {
            if (cr_alone()) return at_line(line_no) + kCrAlone;
            if (line[0] == '#') return "";
        }
        split_into(cells, line);
        if (!header) {
            for (std::size_t i = 0; i < cells.size(); ++i) {
                int c = static_cast<int>(i);
                if (cells[i] == "time" || cells[i] == "created_at") cols.time = c;
                else if (cells[i] == "symbol") cols.symbol = c;
                else if (cells[i] == "price") cols.price = c;
                else if (cells[i] == "volume") cols.volume = c;
                else if (cells[i] == "adj_factor") cols.factor = c;
            }
            if (cols.time < 0 || cols.symbol < 0 || cols.price < 0)
                return at_line(line_no) + "header needs time, symbol and price";
            cols.width = cells.size();
            header = true;
            return "";
        }
        CsvRow row;
        if (auto e = check_csv_row(cells, cols, totals, row); !e.empty()) return at_line(line_no) + (cr_alone() ? kCrAlone : e);
        std::size_t sym = last;
        if (last == SIZE_MAX || names[last] != row.symbol) {
            auto it = by_name.find(row.symbol);
            if (it == by_name.end()) {
                if (names.size() >= kMaxCsvSymbols)
                    return at_line(line_no) + "more than " + std::to_string(kMaxCsvSymbols) + " symbols";
                it = by_name.emplace(std::string(row.symbol), names.size()).first;
                names.emplace_back(row.symbol);
                p.replays.emplace_back();
                in_order.push_back(true);
            }
            sym = it->second;
        }
        last = sym;
        if (!in_weekday_session(row.t)) {
            ++p.skipped;
            return "";
        }
        Replay &r = p.replays[sym];
        if (!r.rows.empty() && r.rows.back().t >= row.t) {
            if (r.rows.back().t == row.t) {  // refused once every row has been checked
                if (second.empty())
                    second = second_tick(line_no, names[sym], row.t);
                return "";
            }
            in_order[sym] = false;
        }
        if (r.factors.empty() || r.factors.back() != row.factor) r.factors.push_back(row.factor);
        if (r.rows.size() == r.rows.capacity()) r.rows.reserve(r.rows.size() + r.rows.size() / 8 + 64);  // not doubled
        r.rows.push_back(Row{row.t, row.volume, static_cast<std::uint32_t>(row.price),
                             static_cast<std::uint32_t>(r.factors.size() - 1)});
        long long midnight = local_midnight(row.t);
        if (p.days.empty() || p.days.back() != midnight) {
            p.days.push_back(midnight);
            if (p.days.size() > kUnsortedDays) {  // a file out of order: keep the list short
                std::sort(p.days.begin(), p.days.end());
                p.days.erase(std::unique(p.days.begin(), p.days.end()), p.days.end());
            }
        }
        ++ticks;
        return "";
    };
    if (auto e = each_line(path, row_of); !e.empty()) return e;
    if (ticks == 0) return file + (p.skipped ? ": no ticks inside the trading sessions" : ": no ticks");
    if (!second.empty()) return second;
    p.series.clear();
    p.origin = kNever;
    for (std::size_t i = 0; i < names.size(); ++i) {
        Series s;
        s.name = names[i];
        s.synthetic = false;
        p.series.push_back(std::move(s));
        Replay &r = p.replays[i];
        if (!in_order[i]) {
            std::sort(r.rows.begin(), r.rows.end(), [](const Row &a, const Row &b) { return a.t < b.t; });
            for (std::size_t k = 1; k < r.rows.size(); ++k)
                if (r.rows[k].t == r.rows[k - 1].t)
                    return second_tick(line_of_second(path, cols, names[i], r.rows[k].t), names[i], r.rows[k].t);
        }
        r.rows.shrink_to_fit();
        if (!r.rows.empty()) p.origin = std::min(p.origin, r.rows.front().t);
    }
    std::sort(p.days.begin(), p.days.end());
    p.days.erase(std::unique(p.days.begin(), p.days.end()), p.days.end());
    p.generated = false;
    return "";
}

}  // namespace kqsim
