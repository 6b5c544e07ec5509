#include "testsupport/StackDump.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// A frame in a file of this project: the C and C++ libraries and the
// sanitizers' runtime are left out (their paths are relative to their own
// trees, or under /usr, or there is no source line at all).
bool ownFrame(const std::string& file) {
    if (file.empty() || file.compare(0, 5, "/usr/") == 0 || file.find("/include/c++/") != std::string::npos)
        return false;
    if (file[0] == '/') return true;
    for (const char* dir : {"common/", "libagent/", "db/", "libmodules/", "libaapi/", "nas/", "cloud/",
                            "testportal/", "testsupport/", "fuzz/"})
        if (file.compare(0, 3, "../") == 0 && file.compare(3, strlen(dir), dir) == 0) return true;
    return false;
}

}  // namespace

std::string stackSummary(const std::string& gdbStacks) {
    const size_t kFrames = 4;
    // "Thread N (...)" and its frames' "Func (file:line)", in gdb's order.
    struct Thread {
        std::string name;
        std::vector<std::string> frames;
    };
    std::vector<Thread> threads;
    std::istringstream lines(gdbStacks);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 7, "Thread ") == 0) {
            size_t colon = line.rfind(':');
            threads.push_back({line.substr(0, colon == std::string::npos ? line.size() : colon), {}});
            continue;
        }
        if (threads.empty() || line.empty() || line[0] != '#' || threads.back().frames.size() >= kFrames) continue;
        size_t at = line.rfind(" at ");
        if (at == std::string::npos) continue;
        std::string file = line.substr(at + 4);
        if (!ownFrame(file)) continue;
        // "#3  0x... in Func (args) at" or "#3  Func (args) at".
        size_t name = line.find(" in ");
        name = name == std::string::npos || name > at ? line.find_first_not_of(' ', line.find(' ')) : name + 4;
        // The arguments are the parentheses that close before " at ".
        size_t end = at;
        if (end > name && line[end - 1] == ')') {
            int depth = 0;
            for (size_t i = end; i-- > name;) {
                depth += line[i] == ')' ? 1 : line[i] == '(' ? -1 : 0;
                if (depth == 0) {
                    end = i > name && line[i - 1] == ' ' ? i - 1 : i;
                    break;
                }
            }
        }
        std::string func = line.substr(name, end - name);
        threads.back().frames.push_back(func + " (" + file.substr(file.rfind('/') + 1) + ")");
    }
    // The main thread is gdb's "Thread 1"; the others as gdb listed them.
    std::stable_partition(threads.begin(), threads.end(),
                          [](const Thread& t) { return t.name.compare(0, 9, "Thread 1 ") == 0; });
    std::string out;
    for (const auto& t : threads) {
        out += t.name + ":";
        if (t.frames.empty()) out += " (no frame of its own)";
        for (size_t i = 0; i < t.frames.size(); ++i) out += (i ? " < " : " ") + t.frames[i];
        out += "\n";
    }
    return out;
}

void printStacks(pid_t root) {
    if (system("command -v gdb >/dev/null 2>&1") != 0) {
        printf("(no gdb on this machine: no stacks)\n");
        fflush(stdout);
        return;
    }
    for (const Proc& p : descendants(root)) {
        // gdb may sit out a SIGTERM while it detaches: KILL follows.
        std::string stacks = run("timeout -k 5 20 gdb -nx -batch -p " + std::to_string(p.pid) +
                                 " -ex 'set pagination off' -ex 'thread apply all bt' 2>&1 | grep -E '^(Thread|#)'");
        std::string dump = "== where the threads of " + std::to_string(p.pid) + " (" + p.name + ") wait\n" +
                           stackSummary(stacks) + "== stacks of " + std::to_string(p.pid) + " (" + p.name + ")\n" +
                           stacks;
        fwrite(dump.data(), 1, dump.size(), stdout);
        fflush(stdout);
    }
}
