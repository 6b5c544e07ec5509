#pragma once

#include <string>

// The counters of one file transfer: every chunk of the file, and the chunks
// that crossed the network. One thread at a time.
class FileSyncStatistics {
public:
    void incrementTotalChunksSize(int n) {
        totalChunksSize += n;
        ++totalChunks;
    }
    void incrementTotalReqChunksSize(int n) {
        totalReqChunksSize += n;
        ++totalReqChunks;
    }
    void setErrMsg(const std::string& msg) { errMsg = msg; }
    std::string getErrMsg() const { return errMsg; }
    void printStatistics() const;

    long long totalChunksSize = 0;
    long long totalReqChunksSize = 0;
    long long totalChunks = 0;
    long long totalReqChunks = 0;
    std::string errMsg;
};
