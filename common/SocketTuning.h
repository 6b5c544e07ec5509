#pragma once

#include <string>

// Tuning of the kernel's TCP memory settings (tcp_mem, tcp_wmem, tcp_rmem:
// three integers each), read and raised through their procfs files. A value
// is only ever raised, never lowered. Main thread only.

enum {
    TCP_PARAM_MEM = 83,   // net.ipv4.tcp_mem
    TCP_PARAM_WMEM = 84,  // net.ipv4.tcp_wmem
    TCP_PARAM_RMEM = 85,  // net.ipv4.tcp_rmem
};

// Reads value[index] of the setting id into oldValue (when given) and raises
// it to newValue (when given and greater). 0 on success, -1 on failure.
int TuneTCPParam(int id, int index, int* oldValue, int* newValue);

// Raises the maximum TCP send and receive buffer sizes to size, unless the
// kernel's tcp_mem pressure value is below 1000.
void TuneTCPBufferSize(int size);

// The folder that holds the three settings' files ("/proc/sys/net/ipv4"
// unless a test points it elsewhere; empty restores the default).
void setTCPParamDir(const std::string& dir);
