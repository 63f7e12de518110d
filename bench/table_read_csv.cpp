// Times zem::read_csv on one CSV file with a time column parsed to
// timestamps. Usage: table_read_csv <file.csv> [time column] [repeats]
// Prints the best wall time in seconds on the line "zem_read_csv_seconds <s>".
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "zem/data/table.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: table_read_csv <file.csv> [time column] [repeats]\n";
        return 2;
    }
    const std::string path = argv[1];
    const std::string time_col = argc > 2 ? argv[2] : "time";
    const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    try {
        double best = 1e300;
        std::size_t rows = 0, cols = 0;
        for (int i = 0; i < repeats; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            const zem::Table t = zem::read_csv(path, {.parse_dates = {time_col}});
            const auto t1 = std::chrono::steady_clock::now();
            best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
            rows = t.num_rows();
            cols = t.num_columns();
        }
        std::cout << "rows " << rows << " columns " << cols << "\n";
        std::cout << "zem_read_csv_seconds " << best << "\n";
    } catch (const std::exception& e) {
        std::cerr << "table_read_csv: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
