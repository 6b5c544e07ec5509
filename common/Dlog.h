#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

// The debug log. Any thread may write it; the threshold, the flags and the
// sink are atomics, so the main thread may change them while others write.
// Each line, time stamp included, reaches standard output in one call, so
// lines of two threads never mix.

typedef unsigned DLogLevel;  // 1 error, 2 warning, 3 info, 4 debug

enum {
    DLOG_ERROR = 1,
    DLOG_WARNING = 2,
    DLOG_INFO = 3,
    DLOG_DEBUG = 4,
};

// Threshold and trace-category mask; lines above it are suppressed.
extern std::atomic<uint32_t> gDLevel;

struct DbgLevelName {
    uint32_t value;
    const char* name;
};

typedef void (*LoggerLogFunc)(int code, const char* text);

int DlogFunc(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int DLogWrite(DLogLevel level, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

void setDebugLevel(unsigned value);
void setDebugLogsTimestamp(int on);
void setDebugLogsAutoFlush(int on);
// Sends standard output to path, created or truncated. Returns stdout, or
// null with the output left as it was when path is null or can't be opened.
FILE* setOutFile(const char* path);
// The sink that receives every written line (null removes it).
void registerLoggerFunc(LoggerLogFunc func);

int dbgNameToLevel(const char* name, unsigned* value);
void getDbgLevelNames(const DbgLevelName** rows, int* count);
const char* DlogLevel2STR(DLogLevel level);
int DlogLevel2LoggerLogCode(DLogLevel level);

// Soft assertion: a failed check is logged at level 1 and execution goes on.
void rs_assertFailed(const char* expr, const char* file, int line);

// Evaluates to the checked condition, so a site can recover:
//   if (!RS_ASSERT(p != nullptr)) return -1;
#define RS_ASSERT(expr) \
    ((expr) ? true : (rs_assertFailed(#expr, __FILE__, __LINE__), false))
// The same with the expression text given by the caller.
#define RS_ASSERT_TEXT(cond, text) \
    ((cond) ? true : (rs_assertFailed((text), __FILE__, __LINE__), false))
