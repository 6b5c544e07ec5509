/*
 * Condenses the suppressed log lines into one count.
 */
#include "cloud/FileLogLines.h"

#include "common/Dlog.h"

void FileLogLines::sayLeftOut() {
    if (mLines > kShown)
        DlogFunc(1, "%d more lines on single files %s were left out of the log", mLines - kShown, mWhat.c_str());
    // Lets take() admit kShown more lines.
    mLines = 0;
}
