#pragma once

#include <cstdint>
#include <string>

#include "common/Exception.h"

// A portal refusal that retrying will not cure (an error tag below 1000):
// the backup run ends without a retry.
class PermanentBackupFailureEx : public Exception {
public:
    PermanentBackupFailureEx(const std::string& message, int tag)
        : Exception(message), mTag(tag) {}
    ~PermanentBackupFailureEx() override = default;

    int getMsgErrorTagID() const { return mTag; }

private:
    int32_t mTag;
};
