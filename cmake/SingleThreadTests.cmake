# Tests of code that runs on one thread only (parsing, formatting, the data
# model, the command-line engine): ThreadSanitizer has nothing to find in
# them, so the ThreadSanitizer build leaves them out and they run once,
# under the other sanitizers. A test that starts a thread, a process or a
# socket does not belong here (a tool it runs and waits for, as the gzip
# round trips do, is no such process).
set(ZYLOR_SINGLE_THREAD_TESTS
  cloud/CloudMessages_test.cpp
  cloud/CloudTransactionMatching_test.cpp
  cloud/CloudUtils_test.cpp
  common/BufferStream_test.cpp
  common/ByteCodec_test.cpp
  common/Clock_test.cpp
  common/GzipMemberEncoder_test.cpp
  common/GzipString_test.cpp
  common/InetHelpers_test.cpp
  common/Password_test.cpp
  common/SignalSafeText_test.cpp
  common/SkbList_test.cpp
  common/StrMultimap_test.cpp
  common/StringUtils_test.cpp
  common/TPList_test.cpp
  common/TimeDate_test.cpp
  common/UniqueFd_test.cpp
  common/ZYSleep_test.cpp
  common/uskb_test.cpp
  common/uuidString_test.cpp
  db/BaseTypes_test.cpp
  db/DBEngine_test.cpp
  db/DBException_test.cpp
  db/DBExceptions_test.cpp
  db/DBLog_test.cpp
  db/DBTransaction_test.cpp
  db/DataSetCompare_test.cpp
  db/DataSetIndex_test.cpp
  db/DataSetPaths_test.cpp
  db/DataSetXml_test.cpp
  db/DataSet_test.cpp
  db/PrettyPrint_test.cpp
  db/Schema_test.cpp
  db/SchemaClass_test.cpp
  db/XmlQuickReader_test.cpp
  db/XmlText_test.cpp
  db/XmlTree_test.cpp
  libaapi/AAPIConnWire_test.cpp
  libaapi/AAPIRequest_test.cpp
  libaapi/AAPIS_test.cpp
  libagent/DNSUtils_test.cpp
  libmodules/TaskSchedule_test.cpp
  nas/GuardedRun_test.cpp
  nas/backup/BackupTree_test.cpp
  nas/backup/ThrottledTask_test.cpp
  nas/cli/CLIEngine_test.cpp
  nas/cli/CLISession_test.cpp
  nas/device/ActiveSessions_test.cpp
  nas/device/ProductProp_test.cpp
  testportal/RotatingLog_test.cpp
  testsupport/TempDir_test.cpp
)
