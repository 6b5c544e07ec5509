#include "common/Dlog.h"

#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "common/Clock.h"
#include "common/DlogBatching.h"

std::atomic<uint32_t> gDLevel{4};

namespace {
std::atomic<int> sTimeStamp{0};
std::atomic<int> sAutoFlush{0};
std::atomic<LoggerLogFunc> s_logger_log_func{nullptr};

// Set while this thread is inside the sink, so that lines the sink itself
// writes are printed but not fed back into it. Per thread: lines of other
// threads must still reach the sink meanwhile.
thread_local bool tInSink = false;

const char* const DLogSTR[] = {"", "Error", "Warn ", "Info ", "Debug"};
const int DLoggerLogCodes[] = {0, 10001, 10002, 10003, 10004};

const DbgLevelName sDBGLevelNames[] = {
    {1, "error"},         {2, "warning"},     {3, "info"},       {4, "debug"},
    {0x8, "process"},     {0x10, "samba"},    {0x20, "aapi"},    {0x40, "storage"},
    {0x80, "upload"},     {0x100, "dns"},     {0x400, "ntp"},    {0x800, "backup"},
    {0x1000, "db"},       {0x2000, "files"},  {0x4000, "zytp"},  {0x8000, "zytp_data"},
    {0x10000, "rsync"},   {0x20000, "alert"}, {0x40000, "cbck"}, {0x80000, "av"},
    {0x100000, "index"},  {0x200000, "auth"},
};
const int kDbgLevelNameCount = sizeof(sDBGLevelNames) / sizeof(sDBGLevelNames[0]);

const int kMaxLine = 200;
}  // namespace

int DlogFunc(unsigned level, const char* format, ...) {
    if (level > gDLevel.load(std::memory_order_relaxed)) return 0;
    va_list args;
    va_start(args, format);
    int rc = DLogWrite(level, format, args);
    va_end(args);
    return rc;
}

int DLogWrite(DLogLevel level, const char* format, va_list args) {
    // Formatted once, on the stack: this runs for every line written.
    char text[kMaxLine + 1];
    int textLen = format ? vsnprintf(text, sizeof text, format, args) : 0;
    if (textLen < 0) textLen = 0;
    if (textLen > kMaxLine) textLen = kMaxLine;
    text[textLen] = 0;

    LoggerLogFunc sink = s_logger_log_func.load();
    if (sink && !tInSink) {
        tInSink = true;
        // Logging never throws into its caller, and a failed sink must not
        // leave this thread's lines shut out of it for good.
        try {
            sink(DlogLevel2LoggerLogCode(level), text);
        } catch (...) {
        }
        tInSink = false;
    }

    // The whole line, stamp included, goes out in one call: stdio locks the
    // stream per call, so lines of two threads never interleave.
    char line[40 + 8 + kMaxLine + 3];
    int stampLen = 0;
    if (sTimeStamp.load()) {
        timespec ts = Clock::get().realtime();
        stampLen = snprintf(line, 40, "%ld.%d ", static_cast<long>(ts.tv_sec),
                            static_cast<int>(ts.tv_nsec / 1000000));
        if (stampLen < 0 || stampLen >= 40) stampLen = 0;
    }
    const char* label = DlogLevel2STR(level);
    size_t size = static_cast<size_t>(stampLen);
    size_t labelLen = strlen(label);
    memcpy(line + size, label, labelLen);
    size += labelLen;
    memcpy(line + size, ":\t", 2);
    size += 2;
    memcpy(line + size, text, static_cast<size_t>(textLen));
    size += static_cast<size_t>(textLen);
    line[size++] = '\n';
    size_t written = fwrite(line, 1, size, stdout);
    if (sAutoFlush.load()) fflush(stdout);
    else DlogBatching::lineWritten();
    // The count of the labelled line, as printing it alone would report.
    return written == size ? static_cast<int>(size) - stampLen : -1;
}

void setDebugLevel(unsigned value) { gDLevel = value <= 3 ? value : (value | 4u); }

void setDebugLogsTimestamp(int on) { sTimeStamp = on; }

void setDebugLogsAutoFlush(int on) { sAutoFlush = on; }

FILE* setOutFile(const char* path) {
    if (!path) return nullptr;
    // Opened first and swapped in under the stream: freopen closes standard
    // output even when the new path fails, and every later line would be lost.
    int fd = open64(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    fflush(stdout);
    int rc = dup2(fd, STDOUT_FILENO);
    close(fd);
    if (rc < 0) return nullptr;
    clearerr(stdout);
    return stdout;
}

void registerLoggerFunc(LoggerLogFunc func) { s_logger_log_func = func; }

int dbgNameToLevel(const char* name, unsigned* value) {
    if (!name) return 1;
    for (const DbgLevelName& row : sDBGLevelNames) {
        if (strcasecmp(row.name, name) == 0) {
            *value = row.value;
            return 0;
        }
    }
    return 1;
}

void getDbgLevelNames(const DbgLevelName** rows, int* count) {
    *rows = sDBGLevelNames;
    *count = kDbgLevelNameCount;
}

const char* DlogLevel2STR(DLogLevel level) { return level <= 4 ? DLogSTR[level] : ""; }

int DlogLevel2LoggerLogCode(DLogLevel level) {
    return level <= 3 ? DLoggerLogCodes[level] : 10004;
}

void rs_assertFailed(const char* expr, const char* file, int line) {
    DlogFunc(1, "Assertion: \"%s\" failed, in file %s, line %d\n", expr, file, line);
}
