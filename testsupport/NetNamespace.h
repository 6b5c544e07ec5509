#pragma once

// Runs a test inside a private network namespace of its own, with only the
// loopback interface, up. There the test may take the fixed ports the
// daemon uses (995, 80, 3000, 53) without a setting of its own and without
// meeting anything of the host; every process the test starts (a web
// server, a name server, the daemon) is inside too.
//
//   TEST(Suite, Name) {
//       ZYLOR_IN_NET_NAMESPACE();
//       ... runs inside the namespace ...
//   }
//
// The macro runs the current test again in a child process (this test
// binary, filtered to the one test) that has entered a new namespace, and
// reports its outcome as this test's: its failures fail this test, its skip
// skips it. Where no namespace can be made (no privileges, no kernel
// support), the test is skipped with a message. The child is bounded in
// time and killed when it overruns.

#include <string>

#include <gtest/gtest.h>

namespace netns {

enum Outcome {
    kInside,       // this process is the child: go on with the test body
    kDone,         // the child ran the test: its outcome is recorded here
    kUnavailable,  // no namespace could be made; why says so
    kSkipped,      // the child skipped the test; why holds its message
};

// Where the current test stands; see the macro.
// The child's bound stays under the test's time-out (600 s), so that its
// stacks are printed before ctest ends it.
Outcome enterForCurrentTest(std::string& why, int timeoutSeconds = 570);

// True in a process that runs inside a namespace made by this helper.
bool inside();

// Brings the loopback interface of the current namespace up; false with
// why set when it can't.
bool loopbackUp(std::string& why);

}  // namespace netns

#define ZYLOR_IN_NET_NAMESPACE()                                                   \
    do {                                                                           \
        std::string netnsWhy_;                                                     \
        switch (::netns::enterForCurrentTest(netnsWhy_)) {                         \
            case ::netns::kInside: break;                                          \
            case ::netns::kDone: return;                                           \
            case ::netns::kUnavailable:                                            \
                GTEST_SKIP() << "no private network namespace: " << netnsWhy_;    \
            case ::netns::kSkipped: GTEST_SKIP() << netnsWhy_;                     \
        }                                                                          \
    } while (0)
