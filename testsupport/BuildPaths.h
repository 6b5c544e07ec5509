#pragma once

#include <string>

// Where the source tree and the built programs are, for tests, benchmarks
// and fuzz targets. The values live in one generated file of the build
// folder, so that no other compile line names the checkout's path and a
// compiler cache serves a clone in any folder.
namespace buildpaths {

// The source tree, with rel appended ("/data/etc/schema.xml").
std::string source(const std::string& rel = "");
// What the daemon ships (the tree's data/), with rel appended.
std::string data(const std::string& rel = "");
// The built daemon and the built test portal program.
const char* zylord();
const char* testPortal();
// The test portal program that tests of the daemon run against: the same
// program, built without the sanitizers in a sanitizer build.
const char* testPortalPeer();

}  // namespace buildpaths
