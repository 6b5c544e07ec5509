// Runs a fuzz target over files and folders of inputs, as libFuzzer replays
// a corpus, for builds without libFuzzer.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Expands the arguments into one list of paths, a folder giving its own files and anything else
// standing for itself, then reads each file whole and passes its bytes to the linked target in
// this same process. The exit code is 1 when there is nothing to run or a file can't be opened.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Being weak, this is null when the target defines no initializer, hence the test before the call.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool isDirectory(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The regular files directly in dir, in name order.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> files;
    DIR* d = opendir(dir.c_str());
    if (!d) return files;
    while (dirent* entry = readdir(d)) {
        std::string path = dir + "/" + entry->d_name;
        struct stat status;
        if (entry->d_name[0] != '.' && stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode))
            files.push_back(path);
    }
    closedir(d);
    // readdir promises no order; sorting makes runs repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        if (isDirectory(argv[i])) {
            std::vector<std::string> files = filesIn(argv[i]);
            inputs.insert(inputs.end(), files.begin(), files.end());
        } else {
            // A mistyped path lands here too and fails when it is opened.
            inputs.push_back(argv[i]);
        }
    }
    // An empty corpus would pass unseen.
    if (inputs.empty()) {
        fprintf(stderr, "no inputs\n");
        return 1;
    }
    for (const std::string& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Printed before the run, so a crash leaves its input's name as the last one shown.
        fprintf(stderr, "running %s\n", path.c_str());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    }
    fprintf(stderr, "%zu inputs passed\n", inputs.size());
    return 0;
}
