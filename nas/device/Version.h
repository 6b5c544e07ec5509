#pragma once

// The daemon's version, 2.0.49.0, in its three forms. Any thread.

// "2.0.49.0"; the same buffer on every call.
const char* getVersionStr();
// "2.0.49"; the same buffer on every call.
const char* getShortVersionStr();
// Major in bits 24-31, minor 16-23, build 8-15, revision 0-7: 0x02003100.
// The configuration file records it; a change migrates stored settings.
unsigned int getVersion();
