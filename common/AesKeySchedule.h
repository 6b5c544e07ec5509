#pragma once

#include <openssl/aes.h>

// AES key schedules (OpenSSL's aes_key_st) are the currency of the cloud
// folders and the encryption streams. The streams encrypt through EVP, which
// uses the processor's AES instructions and wants the key itself, so they
// take it back out of the schedule here.
//
// Thread safety: plain functions over the caller's data.

// Fill a schedule from a key of 128, 192 or 256 bits; 0 on success, -1 for
// a bad key or size.
int makeAesEncryptSchedule(const unsigned char* key, int bits, aes_key_st* schedule);
int makeAesDecryptSchedule(const unsigned char* key, int bits, aes_key_st* schedule);

// The key a schedule was made from, into key (room for 32 bytes); returns
// its size in bytes, or -1 when the schedule is not one made from a key.
int aesKeyFromEncryptSchedule(const aes_key_st& schedule, unsigned char* key);
int aesKeyFromDecryptSchedule(const aes_key_st& schedule, unsigned char* key);
