/*
 * Gives the optional stream operations neutral default results, so that a concrete stream
 * overrides only what it supports; readTag alone throws instead.
 */
#include "common/Streams.h"

#include <stdexcept>

int InputStream::seekg(long long) {
    return 0;
}

std::string InputStream::readTag(int, bool) {
    throw std::logic_error("readTag is not supported by this stream");
}

InputStream* InputStream::readMsg(int, bool) {
    return nullptr;
}

int OutputStream::seekp(long long) {
    return 0;
}

void OutputStream::flush() {}

unsigned long long OutputStream::getCounter() {
    return 0;
}

int AsyncIStream::getFD() {
    return -1;
}

int AsyncOStream::getFD() {
    return -1;
}
