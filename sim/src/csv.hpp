// The CSV reader of a replay: the columns of a file, the checks of its rows,
// and the file read into a market's price series.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "series.hpp"

namespace kqsim {

// The checks of a CSV replay's data rows, with limits such that no accepted
// file can overflow a price, an amount or a day's cumulative figures.
constexpr double kMaxCsvVolume = 1e15;  // shares of one tick
constexpr double kMinCsvFactor = 1e-4, kMaxCsvFactor = 1e4;
// The file's volumes, and its amounts (price x volume) in cents, add up to at
// most this: every day's cumulative volume and amount, every bar's, are below it.
constexpr long long kMaxCsvTotal = 1'000'000'000'000'000'000;

struct CsvColumns {
    int time = -1, symbol = -1, price = -1, volume = -1, factor = -1;  // -1: absent
    std::size_t width = 0;                                              // fields of the header
};
struct CsvRow {
    long long t = 0;
    std::string_view symbol;
    Cents price = 0;
    long long volume = 0;
    double factor = 1;
};
// Running sums of the rows accepted so far.
struct CsvTotals {
    long long volume = 0;
    Cents amount = 0;
};
// Checks the cells of one data row into row and adds it to totals; "" or why
// the row is refused (the field, the value and what is accepted).
std::string check_csv_row(const std::vector<std::string_view> &cells, const CsvColumns &cols, CsvTotals &totals,
                          CsvRow &row);

// Reads the CSV file at path into p's series (a replay); "" or why the file is refused.
std::string parse_csv(const std::string &path, Prices &p);

}  // namespace kqsim
