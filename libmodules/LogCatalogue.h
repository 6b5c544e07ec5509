/*
 * Lists the events a caller can raise, one free function for each, so that the calling code need
 * not know event codes, item names or the layout of the details text. Arguments stand in the order
 * in which their items are written. No parameter has a default, so each call must state its user,
 * even an empty one. Choosing the function chooses the event: several functions take identical
 * arguments, and a result code passed along does not change which event is logged.
 */
#pragma once

#include <string>

#include "libmodules/LogEnums.h"

// Forward declarations are enough because these types appear here only as const references. The
// enums are passed by value and come from the include above. A caller that creates an IPAddress,
// tDateTime or tDuration needs that type's own header.
class IPAddress;
class tDateTime;
class tDuration;

// The typed events of the system. Each function fixes its event code and
// the names and order of its detail items, turns its arguments into text
// and hands code, user and details to Log. An item whose text is empty is
// left out; an enum ordinal the schema lacks throws DBException and logs
// nothing. The user is last: empty for what the system does on its own.
// Any thread may raise an event.

void LogErrorLog(const std::string& details, const std::string& user);
// The names come close to LogWarning, LogInfo and LogError at the end of the list, which raise
// other codes. Replacing one with the other compiles, since the parameters are the same, but
// changes the event.
void LogWarningLog(const std::string& details, const std::string& user);
void LogInfoLog(const std::string& details, const std::string& user);
void LogDebugLog(const std::string& details, const std::string& user);
void LogDeviceStartedUp(const std::string& user);
// The login, failed login and logout functions take the same arguments, so a mix-up compiles. Both
// strings are of one type as well: the client address goes before the user.
void LogUserLoggedIn(E_SessionSource protocol, const std::string& clientAddr,
                     const std::string& user);
void LogUserLoggedInFailed(E_SessionSource protocol, const std::string& clientAddr,
                           const std::string& user);
// A finished run is reported by exactly the function called: this one, LogReplicationTaskFailed or
// LogReplicationTaskEndedWithErrors. The caller has to judge the result first and pass a matching
// resultCode.
void LogReplicationTaskEnded(const std::string& Name, const tDateTime& startTime,
                             E_ExecutionMode executionMode, E_GenericRC resultCode,
                             const std::string& resultMsg, long long totalFiles,
                             long long totalSize, long long transferredFiles,
                             long long transferredSize, const std::string& syncid,
                             const std::string& user);
void LogReplicationTaskFailed(const std::string& Name, const tDateTime& startTime,
                              E_ExecutionMode executionMode, E_GenericRC resultCode,
                              const std::string& resultMsg, long long totalFiles,
                              long long totalSize, long long transferredFiles,
                              long long transferredSize, const std::string& syncid,
                              const std::string& user);
// To let a reader pair the start with its ending, pass the same Name and syncid to both calls;
// nothing here remembers a started run.
void LogReplicationTaskStarted(const std::string& Name, const std::string& syncid,
                               const std::string& user);
void LogUserLoggedOut(E_SessionSource protocol, const std::string& clientAddr,
                      const std::string& user);
// The new time comes first. Both are strings, so the reverse order compiles and would report the
// change backwards.
void LogNTPTimeUpdate(const std::string& newTime, const std::string& oldTime,
                      const std::string& user);
// Six figures follow resultMsg in three pairs of files and size: total, changed, transferred.
// Being of one type, they are told apart only by position.
void LogBackupEnded(E_SyncMode syncMode, const tDateTime& startTime, E_ExecutionMode executionMode,
                    E_GenericRC resultCode, const std::string& resultMsg, long long totalFiles,
                    long long totalSize, long long changedFiles, long long changedSize,
                    long long transferredFiles, long long transferredSize,
                    const std::string& snapshot, const std::string& user);
// For a change to a snapshot there is LogSnapshotAuditLog, which also takes the volume, placed
// between Name and the user.
void LogAuditLog(const std::string& Setting, E_ChangeAction Action, const std::string& Name,
                 const std::string& user);
void LogSnapshotAuditLog(const std::string& Setting, E_ChangeAction Action, const std::string& Name,
                         const std::string& Volume, const std::string& user);
void LogRebootLog(const std::string& user);
void LogShutdownLog(const std::string& user);
void LogDiskConnectedLog(const std::string& port, const std::string& user);
void LogDiskDisconnectedLog(const std::string& port, const std::string& user);
// Pass the status as its enum value; it is turned into text before logging, so the caller needs no
// lookup.
void LogArrayStatusChanged(const std::string& arrayName, E_RAIDState status,
                           const std::string& user);
void LogMoreThanOnePartition(const std::string& port, const std::string& user);
void LogBackupFailed(E_SyncMode syncMode, const tDateTime& startTime, E_ExecutionMode executionMode,
                     E_GenericRC resultCode, const std::string& resultMsg, long long totalFiles,
                     long long totalSize, long long changedFiles, long long changedSize,
                     long long transferredFiles, long long transferredSize,
                     const std::string& snapshot, const std::string& user);
void LogConnectedToPortal(const std::string& name, const IPAddress& ip, E_PortalType type,
                          const std::string& user);
void LogDisconnectedFromPortal(const std::string& name, const IPAddress& ip, E_PortalType type,
                               const std::string& user);
// The retry count precedes the delay. No unit is written with the delay, so callers should keep to
// one unit for the entries to be comparable.
void LogConnectionToPortalFailed(const std::string& name, const IPAddress& ip, E_PortalType type,
                                 const std::string& reason, long long retry,
                                 long long nextRetryDelay, const std::string& user);
void LogCertificateFailed(const std::string& user);
// The old name comes first here and in the other two renaming events, unlike the time update
// above, where the new value leads.
void LogDuplicateVolumeName(const std::string& oldName, const std::string& newName,
                            const std::string& user);
void LogDuplicateArrayName(const std::string& oldName, const std::string& newName,
                           const std::string& user);
// Takes the start time before the end time and the blocks before the sizes. Passing the times in
// reverse is not noticed, as they are only turned into text.
void LogFileTransferred(const std::string& snapshot, const std::string& filename,
                        const std::string& path, const tDateTime& startTime,
                        const tDateTime& endTime, E_GenericRC resultCode,
                        const std::string& resultMsg, long long totalBlocks,
                        long long transferedBlocks, long long totalSize, long long transferedSize,
                        const std::string& user);
void LogDiskFailedHealthTest(const std::string& name, const std::string& user);
void LogArrayDegraded(const std::string& name, const std::string& user);
void LogArrayFailed(const std::string& name, const std::string& user);
void LogNetworkConnected(const std::string& port, const IPAddress& address,
                         const std::string& user);
// Expects the length of time itself, not the moment when it began.
void LogNetworkDisconnected(const std::string& port, const tDuration& duration,
                            const std::string& user);
// The limit is a number and comes before the user, whereas most events with one item take a string
// there.
void LogFTPUserLoginFailedMaxSession(long long maxSessions, const std::string& user);
// The NFS functions take request, host and path in this order. The reason for the refusal is given
// by the function chosen, not by an argument; only LogNfsIllegalPort adds one, the port.
void LogNfsBadPath(const std::string& request, const std::string& host, const std::string& path,
                   const std::string& user);
void LogNfsUnknownHost(const std::string& request, const std::string& host, const std::string& path,
                       const std::string& user);
void LogNfsNoEntry(const std::string& request, const std::string& host, const std::string& path,
                   const std::string& user);
void LogNfsNotExported(const std::string& request, const std::string& host, const std::string& path,
                       const std::string& user);
void LogNfsIllegalPort(const std::string& request, const std::string& host, const std::string& path,
                       const std::string& port, const std::string& user);
void LogNfsAuth(const std::string& request, const std::string& host, const std::string& path,
                const std::string& user);
void LogFailedSendingAlertToRecipient(const std::string& recipient, const std::string& user);
// Does not take the recipients; LogFailedSendingAlertToRecipient names one per call.
void LogFailedSendingAlertToAll(const std::string& user);
void LogIllegalVolumeName(const std::string& oldName, const std::string& newName,
                          const std::string& user);
// Pass retry as text here, although LogConnectionToPortalFailed takes a number of that name.
void LogFileSyncFailed(const std::string& snapshot, const std::string& filename,
                       const std::string& path, E_GenericRC resultCode,
                       const std::string& resultMsg, const std::string& retry,
                       const std::string& user);
// The figures are the same as for LogFileTransferred, so pass what was really sent before the
// failure and not zeros, or the log loses how far the transfer got.
void LogFileTransferFailed(const std::string& snapshot, const std::string& filename,
                           const std::string& path, const tDateTime& startTime,
                           const tDateTime& endTime, E_GenericRC resultCode,
                           const std::string& resultMsg, long long totalBlocks,
                           long long transferedBlocks, long long totalSize,
                           long long transferedSize, const std::string& user);
void LogSMTPServerProblem(const std::string& description, const std::string& user);
void LogLogVolumeNotReady(const std::string& configuredVolume, const std::string& user);
void LogMountFailed(const std::string& fsType, const std::string& user);
void LogSyncFailed(const std::string& name, long long days, const std::string& user);
// Usage and free space must already be formatted, with their units, since they are logged as
// given.
void LogVolumeFull(const std::string& volume, const std::string& usage,
                   const std::string& freeSpace, const std::string& user);
// Pass the moment since which the server has been down, not a duration.
void LogCloudConnectFailed(const std::string& serverName, const tDateTime& downSince,
                           const std::string& user);
void LogCloudBackupFailed(const tDateTime& LastSuccess, const std::string& lastBackupError,
                          const std::string& user);
// The hostname leads in all three agent functions; protocol, client address and user then follow
// as in the login functions.
void LogAgentConnected(const std::string& hostname, E_SessionSource protocol,
                       const std::string& clientAddr, const std::string& user);
void LogAgentDisconnected(const std::string& hostname, E_SessionSource protocol,
                          const std::string& clientAddr, const std::string& user);
void LogAgentLoginFailed(const std::string& hostname, E_SessionSource protocol,
                         const std::string& clientAddr, const std::string& user);
// Four strings in a row: file name, folder, virus name, user. The compiler cannot catch a wrong
// order, and folder follows the file name.
void LogVirusDetected(const std::string& filename, const std::string& folder,
                      const std::string& virusname, const std::string& user);
void LogVirusDBUpdated(const std::string& mainVer, const std::string& dailyVer,
                       const std::string& user);
void LogReplicationTaskEndedWithErrors(const std::string& Name, const tDateTime& startTime,
                                       E_ExecutionMode executionMode, E_GenericRC resultCode,
                                       const std::string& resultMsg, long long totalFiles,
                                       long long totalSize, long long transferredFiles,
                                       long long transferredSize, const std::string& syncid,
                                       const std::string& user);
void LogVolumeContainErrors(const std::string& volume, const std::string& user);
void LogStorageCommandFailed(const std::string& command, const std::string& user);
// Call one of the four completed functions according to the outcome of the check, as the volume is
// the only item. LogFSCKStopped is for a check that did not complete and wants a cause as well.
void LogFSCKCompletedNoErrors(const std::string& volume, const std::string& user);
void LogFSCKCompletedFixed(const std::string& volume, const std::string& user);
void LogFSCKCompletedWithErrors(const std::string& volume, const std::string& user);
void LogFSCKCompletedWithPersistentErrors(const std::string& volume, const std::string& user);
void LogFSCKStopped(const std::string& volume, const std::string& cause, const std::string& user);
void LogCIFSConnDropped(const std::string& cause, const std::string& user);
// The three functions take the same domain argument, so the caller must sort a failure into local
// or transient before calling.
void LogADConnOK(const std::string& domain, const std::string& user);
void LogADConnLocalError(const std::string& domain, const std::string& user);
void LogADConnTransientError(const std::string& domain, const std::string& user);
void LogLogDBReset(const std::string& user);
// Matches LogSyncFailed in its arguments, but raises its own event, so the two are not
// interchangeable.
void LogAgentSyncFailed(const std::string& name, long long days, const std::string& user);
void LogError(const std::string& details, const std::string& user);
void LogWarning(const std::string& details, const std::string& user);
void LogNotice(const std::string& details, const std::string& user);
void LogInfo(const std::string& details, const std::string& user);
