// Feeds every file of the given directories (or the given files) to the
// fuzz target it is linked with, once each; a failing input aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    // An empty corpus directory leaves this at zero, which ends in exit code 2, so a run that
    // tested nothing cannot pass as a success.
    std::size_t inputs = 0;
    for (int i = 1; i < argc; ++i) {
        // Subdirectories are skipped, not entered, and the order of a directory's files is
        // whatever the iterator yields.
        std::vector<fs::path> files;
        if (fs::is_directory(argv[i])) {
            for (const auto& entry : fs::directory_iterator(argv[i]))
                if (entry.is_regular_file()) files.push_back(entry.path());
        } else {
            files.emplace_back(argv[i]);
        }
        for (const auto& file : files) {
            std::ifstream in(file, std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "cannot read %s\n", file.c_str());
                return 2;
            }
            // The extra parentheses around the first iterator keep this from being parsed as a
            // function declaration. An empty file is still replayed, as an input of size 0.
            std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                   bytes.size());
            ++inputs;
        }
    }
    if (inputs == 0) {
        std::fprintf(stderr, "no inputs\n");
        return 2;
    }
    std::printf("%zu inputs replayed\n", inputs);
    return 0;
}
