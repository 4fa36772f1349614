// SPDX-License-Identifier: Apache-2.0
// Runs a fuzz target once over every file of the folders (or files) it is
// given, in name order, for builds without libFuzzer. A finding aborts, as it
// would under the fuzzer; files whose name starts with '.' or "README" are
// skipped. Missing folders or no input at all fail the run: the seeds live in the tree.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

bool isInput(const fs::path& path) {
    const std::string name = path.filename().string();
    return fs::is_regular_file(path) && !name.starts_with(".") && !name.starts_with("README");
}

std::vector<fs::path> inputsOf(const fs::path& arg) {
    std::vector<fs::path> inputs;
    if (fs::is_directory(arg)) {
        for (const fs::directory_entry& entry : fs::directory_iterator(arg)) {
            if (isInput(entry.path())) inputs.push_back(entry.path());
        }
        std::sort(inputs.begin(), inputs.end());
    } else if (fs::exists(arg)) {
        inputs.push_back(arg);
    }
    return inputs;
}

std::vector<uint8_t> bytesOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER|FILE...\n", argv[0]);
        return 2;
    }
    size_t ran = 0;
    for (int i = 1; i < argc; ++i) {
        if (!fs::exists(argv[i])) {
            std::fprintf(stderr, "%s: no such folder or file\n", argv[i]);
            return 2;
        }
        for (const fs::path& input : inputsOf(argv[i])) {
            std::fprintf(stderr, "running %s\n", input.string().c_str());
            const std::vector<uint8_t> bytes = bytesOf(input);
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            ++ran;
        }
    }
    if (ran == 0) {
        std::fprintf(stderr, "no inputs: the seeds are missing\n");
        return 2;
    }
    std::printf("%zu inputs ran without a finding\n", ran);
    return 0;
}
