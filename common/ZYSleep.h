#pragma once

// Sleeps ms milliseconds through the clock seam, resuming after signal
// interruptions until the whole time has passed; returns 0. Any thread.
int ZYSleep(int ms);
