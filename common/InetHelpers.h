#pragma once

#include <cstdint>

// An IPv4 address in network byte order.
typedef uint32_t rs_in_addr;

// "%d.%d.%d.%d" of address (network order) in one of five static buffers used
// in turn: a result survives the next four calls from any thread. Any thread.
char* rs_inet_ntoa(rs_in_addr address);
// True for the contiguous netmasks /1 to /32 (network order).
bool rs_is_valid_netmask(rs_in_addr mask);
// The first IPv4 address of the host's own name; 0 when there is none.
// Any thread.
rs_in_addr get_local_host_addr();
