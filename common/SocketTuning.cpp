/*
 * Reads one of the kernel's TCP memory triples from its file and writes it back with one value
 * raised. TuneTCPParam handles a single value: fileOf picks the file, readValues fetches all three
 * numbers, and writeValues stores all three, because the file takes them as one line.
 * TuneTCPBufferSize first checks the pressure value through it and then raises the two maximums.
 * The folder is shared state without a lock, so setTCPParamDir must not run alongside the others.
 */
#include "common/SocketTuning.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "common/Dlog.h"

namespace {
const char* const kDefaultDir = "/proc/sys/net/ipv4";
std::string sDir = kDefaultDir;

const char* fileOf(int id) {
    switch (id) {
        case TCP_PARAM_MEM: return "tcp_mem";
        case TCP_PARAM_WMEM: return "tcp_wmem";
        case TCP_PARAM_RMEM: return "tcp_rmem";
        default: return nullptr;
    }
}

// The kernel takes the values as longs (tcp_mem counts pages), so they are
// held as such and only the caller's view is an int.
bool readValues(const std::string& path, long long values[3]) {
    FILE* f = fopen(path.c_str(), "re");
    if (!f) return false;
    // Cleared so that a read error can be told from a file that simply ends early.
    errno = 0;
    int n = fscanf(f, "%lld %lld %lld", &values[0], &values[1], &values[2]);
    int savedErrno = errno;
    fclose(f);
    if (n != 3) {
        // Malformed text sets no errno of its own, so EINVAL gives the caller's log line a reason.
        errno = (n == EOF && savedErrno != 0) ? savedErrno : EINVAL;
        return false;
    }
    return true;
}

bool writeValues(const std::string& path, const long long values[3]) {
    FILE* f = fopen(path.c_str(), "we");
    if (!f) return false;
    int n = fprintf(f, "%lld\t%lld\t%lld\n", values[0], values[1], values[2]);
    int savedErrno = errno;
    // procfs reports a refused value when the buffer is flushed.
    if (fclose(f) != 0 || n < 0) {
        if (n < 0) errno = savedErrno;
        return false;
    }
    return true;
}
}  // namespace

void setTCPParamDir(const std::string& dir) { sDir = dir.empty() ? kDefaultDir : dir; }

int TuneTCPParam(int id, int index, int* oldValue, int* newValue) {
    const char* file = fileOf(id);
    if (!file) {
        DlogFunc(1, "unknown TCP parameter (%d)", id);
        return -1;
    }
    if (index < 0 || index > 2) {
        DlogFunc(1, "unknown TCP parameter index %d[%d]", id, index);
        return -1;
    }
    std::string path = sDir + "/" + file;
    long long values[3];
    if (!readValues(path, values)) {
        DlogFunc(1, "TuneTCPParam: sysctl() get %d[%d]: %s\n", id, index, strerror(errno));
        return -1;
    }
    // Only the caller's copy is clamped. The comparison below uses the full value, so a setting
    // above 2147483647 is not mistaken for a smaller one.
    if (oldValue) *oldValue = values[index] > 0x7fffffff ? 0x7fffffff : static_cast<int>(values[index]);
    if (newValue && *newValue > values[index]) {
        values[index] = *newValue;
        if (!writeValues(path, values)) {
            DlogFunc(1, "TuneTCPParam: sysctl() set %d[%d]: %s\n", id, index, strerror(errno));
            return -1;
        }
    }
    return 0;
}

void TuneTCPBufferSize(int size) {
    // A network namespace of its own (a container's) has none of these
    // settings: nothing to tune there, and nothing wrong.
    const std::string mem = sDir + "/" + fileOf(TCP_PARAM_MEM);
    if (::access(mem.c_str(), F_OK) != 0 && errno == ENOENT) {
        DlogFunc(DLOG_DEBUG, "TuneTCPParameters: no %s here - TCP buffer sizes left as they are", mem.c_str());
        return;
    }
    int pressure = 0;
    if (TuneTCPParam(TCP_PARAM_MEM, 1, &pressure, nullptr) != 0) return;
    if (pressure < 1000) {
        DlogFunc(1, "TuneTCPParameters: tcp_mem[1] too small (%d) - leaving tcp_{w|r}mem[2] unchanged",
                 pressure);
        return;
    }
    // Index 2 is the maximum. The two files are independent, so a failure on the first, already
    // logged, does not stop the second.
    TuneTCPParam(TCP_PARAM_WMEM, 2, nullptr, &size);
    TuneTCPParam(TCP_PARAM_RMEM, 2, nullptr, &size);
}
