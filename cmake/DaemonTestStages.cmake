# Tests of the whole daemon (nas/Zylord*_test.cpp, nas/zylord_test.cpp) start
# the daemon and the test portal as processes and take most of the sanitizer
# stages' time. With ZYLOR_DAEMON_TESTS_ONCE (scripts/test.sh sets it) each
# runs under one sanitizer only: those listed here, where threads of the
# daemon meet (two steps at once, a link cut or a portal gone silent under a
# running step, the quota count's thread, a stop or a disk leaving mid-run,
# twenty daemons on one store), under ThreadSanitizer; every other one under
# ASan and UBSan. A developer's own
# build keeps them all. The tests of the libraries, which run the same
# threads in one process, run under both.
option(ZYLOR_DAEMON_TESTS_ONCE "Run each whole-daemon test under one sanitizer only" OFF)
set(ZYLOR_THREADED_DAEMON_TESTS
  nas/ZylordApi_test.cpp
  nas/ZylordBackupRun_test.cpp
  nas/ZylordBusyFile_test.cpp
  nas/ZylordClearCache_test.cpp
  nas/ZylordFaultMatrix_test.cpp
  nas/ZylordFreeze_test.cpp
  nas/ZylordLinkDown_test.cpp
  nas/ZylordPortal_test.cpp
  nas/ZylordQuota_test.cpp
  nas/ZylordRefusedMidRun_test.cpp
  nas/ZylordRenamedUnderScan_test.cpp
  nas/ZylordRestoreFollow_test.cpp
  nas/ZylordRestoreQueued_test.cpp
  nas/ZylordRestoreTaken_test.cpp
  nas/ZylordRetryUnfinished_test.cpp
  nas/ZylordShareDiskEject_test.cpp
  nas/ZylordShareVolumeLeft_test.cpp
  nas/ZylordStartDuringRestore_test.cpp
  nas/ZylordStopSignal_test.cpp
  nas/ZylordTunnel_test.cpp
  nas/ZylordTwoAtOnce_test.cpp
  nas/ZylordUnfinishedSnapshot_test.cpp
  # Twenty daemons at once on one store, a stop at SIGTERM.
  nas/zylord_test.cpp
)
