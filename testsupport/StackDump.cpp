#include "testsupport/StackDump.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Proc {
    pid_t pid;
    std::string name;
};

// pid -> parent and name, from /proc/<pid>/stat ("pid (name) state ppid ...";
// the name may hold blanks and parentheses, so it ends at the last ')').
std::map<pid_t, std::pair<pid_t, std::string>> processTable() {
    std::map<pid_t, std::pair<pid_t, std::string>> table;
    DIR* proc = opendir("/proc");
    if (!proc) return table;
    for (dirent* e = readdir(proc); e; e = readdir(proc)) {
        pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 0) continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        table[pid] = {static_cast<pid_t>(ppid), stat.substr(open + 1, close - open - 1)};
    }
    closedir(proc);
    return table;
}

std::vector<Proc> descendants(pid_t root) {
    auto table = processTable();
    std::vector<Proc> found;
    auto self = table.find(root);
    found.push_back({root, self == table.end() ? "?" : self->second.second});
    for (size_t at = 0; at < found.size(); ++at)
        for (const auto& p : table)
            if (p.second.first == found[at].pid) found.push_back({p.first, p.second.second});
    std::stable_partition(found.begin(), found.end(), [](const Proc& p) { return p.name == "zylord"; });
    return found;
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return "(could not run: " + command + ")\n";
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace

void printStacks(pid_t root) {
    if (system("command -v gdb >/dev/null 2>&1") != 0) {
        printf("(no gdb on this machine: no stacks)\n");
        fflush(stdout);
        return;
    }
    for (const Proc& p : descendants(root)) {
        std::string dump = "== stacks of " + std::to_string(p.pid) + " (" + p.name + ")\n";
        // gdb may sit out a SIGTERM while it detaches: KILL follows.
        dump += run("timeout -k 5 20 gdb -nx -batch -p " + std::to_string(p.pid) +
                    " -ex 'set pagination off' -ex 'thread apply all bt' 2>&1 | grep -E '^(Thread|#)'");
        fwrite(dump.data(), 1, dump.size(), stdout);
        fflush(stdout);
    }
}
