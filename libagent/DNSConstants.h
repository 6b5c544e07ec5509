#pragma once

// The numbers of the DNS message format (RFC 1035) that the name service
// uses, named once for the codec, the service and their tests.

enum {
    DNS_TYPE_A = 1,
    DNS_TYPE_PTR = 12,
    DNS_TYPE_MX = 15,
    DNS_TYPE_TXT = 16,
    DNS_TYPE_AAAA = 28,
    DNS_TYPE_SRV = 33,
};

enum {
    DNS_CLASS_IN = 1,
    DNS_CLASS_MASK = 0x7FFF,  // the top bit is the mDNS cache-flush bit
    DNS_CLASS_FLUSH = 0x8000,
};

enum {
    DNS_FLAGS_RESPONSE = 0x8000,
    DNS_FLAGS_RD = 0x0100,
    DNS_FLAGS_RCODE_MASK = 0x000F,
};

// Response codes with a text of their own.
enum {
    DNS_RCODE_OK = 0,
    DNS_RCODE_REFUSED = 5,
};

enum {
    DNS_HEADER_SIZE = 12,
    DNS_DATA_SIZE = 9000,
    DNS_RR_FIXED_SIZE = 10,  // type, class, TTL, RDLENGTH after the owner
    DNS_MAX_LABEL = 63,
    DNS_MAX_LENGTH_BYTE = 255,
    DNS_POINTER_MARK = 0xC0,  // both top bits of a length byte
    DNS_MAX_NAME_STEPS = 50,  // labels and pointers of one name
    DNS_NAME_BUF = 1024,
    DNS_PORT = 53,
};

// Time to live of a record we write: short for addresses and services,
// long for everything else.
enum {
    DNS_TTL_SHORT = 120,
    DNS_TTL_LONG = 7200,
};
