#pragma once

// What a download does when something is at the file's place already.
enum eOverwriteMode {
    OVERWRITE = 0,  // the restored file replaces it
    KEEP_BOTH = 1,  // the restored file gets a time-stamped name beside it
    SKIP = 2,       // nothing is downloaded
};
