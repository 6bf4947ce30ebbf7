// fill_store: fills the data folder of a fresh store with the sample
// collection (sample_store.h) of the given size, for the benchmarks that
// start the real program on one (bench-startup.sh).
//   fill_store <data folder> <fragments>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/database.h"
#include "sample_store.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fill_store <data folder> <fragments>\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    auto conn = fw::open_database(folder);
    if (!conn) {
        std::fprintf(stderr, "fill_store: %s\n", conn.error().c_str());
        return 1;
    }
    if (auto st = fill_sample_store(**conn, std::atoi(argv[2]), [](int) { return nullptr; }); !st) {
        std::fprintf(stderr, "fill_store: %s\n", st.error().c_str());
        return 1;
    }
    return 0;
}
