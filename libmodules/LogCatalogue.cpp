/*
 * Turns each typed event call into one Log call made of a fixed code, the user and a details
 * string. The string is built by a short-lived Details object, which converts numbers and enum
 * ordinals to text and adds named items in the order of the chained calls. Events that carry the
 * same items mostly share a helper for that string, so that only the code tells them apart, while
 * events with one text item go through logItem. The string is finished before Log is entered, so a
 * conversion that throws leaves the event unlogged. The functions share no mutable state, since
 * each call builds its own Details.
 */
#include "libmodules/LogCatalogue.h"

#include "common/IPAddress.h"
#include "common/StringUtils.h"
#include "common/TimeDate.h"
#include "db/Enums.h"
#include "libmodules/Logger.h"

namespace {

// The details text of one event, item by item.
class Details {
public:
    // The one way into mText: number and option convert their value and then come through here.
    // Returning *this allows chaining, and the order of the links is the order of the items, so
    // moving a link changes the logged text.
    Details& text(const char* name, const std::string& value) {
        addToString(mText, name, value, mFirst);
        return *this;
    }
    // Narrower integers widen to long long, so one method serves counts, sizes, days and retries.
    // No unit is added: 7 days goes in as the bare number under the name days.
    Details& number(const char* name, long long value) { return text(name, toString(value)); }
    // The enum is chosen by a string and the ordinal arrives as a plain int, so the compiler
    // cannot check that the two belong together. Passing "GenericRC" with an E_ExecutionMode value
    // would compile and look the number up in the wrong enum.
    Details& option(const char* name, const char* enumName, int ordinal) {
        return text(name, enumString(enumName, ordinal));
    }
    // Returns a reference into the object, which is a temporary in every use here. The temporary
    // lives to the end of the full expression, so the helpers have copied the string into their
    // result, or Log has returned, before it goes away. Keeping the reference from such a chain in
    // a local variable would leave it dangling.
    const std::string& str() const { return mText; }

private:
    std::string mText;
    // True for each new object and handed to addToString with every item. No method of this class
    // assigns it, so it is up to that call to tell the first item from later ones. One Details
    // object stands for one event; using it again would add to the old text.
    bool mFirst = true;
};

// An event of one text item.
void logItem(int code, const char* name, const std::string& value, const std::string& user) {
    // The user comes last in logItem but second in Log. Both value and user are strings, so
    // swapping them compiles and would log the item text as the user.
    Log(code, user, Details().text(name, value).str());
}

// Items that several events share.

std::string loginDetails(E_SessionSource protocol, const std::string& clientAddr) {
    // Shared by the login, failed login and logout events (20001, 20002, 20006). The user is not
    // an item, because Log receives it separately.
    return Details()
        .option("protocol", "SessionSource", protocol)
        .text("clientAddr", clientAddr)
        .str();
}

// Shared by the three ways a replication run can finish: 20003, 20004 and 20057. The result code
// is only written into the text and never picks the event. The four figures are neighbouring long
// long parameters, so a swapped pair compiles and shows only in the log.
std::string replicationDetails(const std::string& Name, const tDateTime& startTime,
                               E_ExecutionMode executionMode, E_GenericRC resultCode,
                               const std::string& resultMsg, long long totalFiles,
                               long long totalSize, long long transferredFiles,
                               long long transferredSize, const std::string& syncid) {
    return Details()
        .text("Name", Name)
        .text("startTime", toString(startTime))
        .option("executionMode", "ExecutionMode", executionMode)
        .option("resultCode", "GenericRC", resultCode)
        .text("resultMsg", resultMsg)
        .number("totalFiles", totalFiles)
        .number("totalSize", totalSize)
        .number("transferredFiles", transferredFiles)
        .number("transferredSize", transferredSize)
        .text("syncid", syncid)
        .str();
}

// Differs from replicationDetails in three places: syncMode replaces the task name, a changed pair
// stands between the total and transferred pairs, and snapshot replaces syncid. For 100 files of
// which 10 changed and 8 were sent, the file counts go in as 100, 10 and 8, each followed by its
// size. Nothing here compares the figures with each other.
std::string backupRunDetails(E_SyncMode syncMode, const tDateTime& startTime,
                             E_ExecutionMode executionMode, E_GenericRC resultCode,
                             const std::string& resultMsg, long long totalFiles,
                             long long totalSize, long long changedFiles, long long changedSize,
                             long long transferredFiles, long long transferredSize,
                             const std::string& snapshot) {
    return Details()
        .option("syncMode", "SyncMode", syncMode)
        .text("startTime", toString(startTime))
        .option("executionMode", "ExecutionMode", executionMode)
        .option("resultCode", "GenericRC", resultCode)
        .text("resultMsg", resultMsg)
        .number("totalFiles", totalFiles)
        .number("totalSize", totalSize)
        .number("changedFiles", changedFiles)
        .number("changedSize", changedSize)
        .number("transferredFiles", transferredFiles)
        .number("transferredSize", transferredSize)
        .text("snapshot", snapshot)
        .str();
}

// Used for connecting (20021) and disconnecting (20022). The failed connection, 20023, starts with
// the same three items but writes its own chain, because a finished string takes no more items. A
// change to these items has to be made there too if the events are to stay alike.
std::string portalDetails(const std::string& name, const IPAddress& ip, E_PortalType type) {
    return Details()
        .text("name", name)
        .text("ip", toString(ip))
        .option("type", "PortalType", type)
        .str();
}

// Shared by the finished and the failed file transfer (20027, 20044). Both times are logged as
// they are and no duration is worked out. The names transferedBlocks and transferedSize are part
// of the logged text and are spelled differently from transferredFiles and transferredSize in the
// run events, so a search for one spelling does not find the other.
std::string fileTransferDetails(const std::string& snapshot, const std::string& filename,
                                const std::string& path, const tDateTime& startTime,
                                const tDateTime& endTime, E_GenericRC resultCode,
                                const std::string& resultMsg, long long totalBlocks,
                                long long transferedBlocks, long long totalSize,
                                long long transferedSize) {
    return Details()
        .text("snapshot", snapshot)
        .text("filename", filename)
        .text("path", path)
        .text("startTime", toString(startTime))
        .text("endTime", toString(endTime))
        .option("resultCode", "GenericRC", resultCode)
        .text("resultMsg", resultMsg)
        .number("totalBlocks", totalBlocks)
        .number("transferedBlocks", transferedBlocks)
        .number("totalSize", totalSize)
        .number("transferedSize", transferedSize)
        .str();
}

// Serves five NFS events: 20034 to 20037 and 20039. All three parameters are strings, so only
// their position keeps host and path apart.
std::string nfsRequestDetails(const std::string& request, const std::string& host,
                              const std::string& path) {
    return Details().text("request", request).text("host", host).text("path", path).str();
}

// The items of loginDetails with hostname in front, for the agent events 20052 to 20054. The
// protocol ordinal is looked up in the same enum as for user logins.
std::string agentDetails(const std::string& hostname, E_SessionSource protocol,
                         const std::string& clientAddr) {
    return Details()
        .text("hostname", hostname)
        .option("protocol", "SessionSource", protocol)
        .text("clientAddr", clientAddr)
        .str();
}
}  // namespace

// Codes 10001 to 10004 each carry one free text named details. LogError and its neighbours at the
// end do the same with 30001 to 30004, so LogErrorLog("x", "") and LogError("x", "") log the same
// item under different codes, 10001 and 30001.
void LogErrorLog(const std::string& details, const std::string& user) {
    logItem(10001, "details", details, user);
}

void LogWarningLog(const std::string& details, const std::string& user) {
    logItem(10002, "details", details, user);
}

void LogInfoLog(const std::string& details, const std::string& user) {
    logItem(10003, "details", details, user);
}

void LogDebugLog(const std::string& details, const std::string& user) {
    logItem(10004, "details", details, user);
}

// Has no items, so the empty string goes straight to Log without a Details object.
void LogDeviceStartedUp(const std::string& user) { Log(20000, user, ""); }

void LogUserLoggedIn(E_SessionSource protocol, const std::string& clientAddr,
                     const std::string& user) {
    Log(20001, user, loginDetails(protocol, clientAddr));
}

// Takes the same items as a successful login, so nothing in the details says that the attempt
// failed; only code 20002 does.
void LogUserLoggedInFailed(E_SessionSource protocol, const std::string& clientAddr,
                           const std::string& user) {
    Log(20002, user, loginDetails(protocol, clientAddr));
}

// One of three endings with identical parameters; the others are LogReplicationTaskFailed and
// LogReplicationTaskEndedWithErrors. The caller decides between them, as resultCode is not
// examined here.
void LogReplicationTaskEnded(const std::string& Name, const tDateTime& startTime,
                             E_ExecutionMode executionMode, E_GenericRC resultCode,
                             const std::string& resultMsg, long long totalFiles,
                             long long totalSize, long long transferredFiles,
                             long long transferredSize, const std::string& syncid,
                             const std::string& user) {
    Log(20003, user,
        replicationDetails(Name, startTime, executionMode, resultCode, resultMsg, totalFiles,
                           totalSize, transferredFiles, transferredSize, syncid));
}

// Passes its arguments on exactly as LogReplicationTaskEnded does. A new item belongs in
// replicationDetails, so that all three endings get it at the same place.
void LogReplicationTaskFailed(const std::string& Name, const tDateTime& startTime,
                              E_ExecutionMode executionMode, E_GenericRC resultCode,
                              const std::string& resultMsg, long long totalFiles,
                              long long totalSize, long long transferredFiles,
                              long long transferredSize, const std::string& syncid,
                              const std::string& user) {
    Log(20004, user,
        replicationDetails(Name, startTime, executionMode, resultCode, resultMsg, totalFiles,
                           totalSize, transferredFiles, transferredSize, syncid));
}

// Carries no figures or result, only the two items that the ending events also have. A caller that
// passes the same syncid to both allows a start, 20005, to be matched with its ending, such as
// 20003.
void LogReplicationTaskStarted(const std::string& Name, const std::string& syncid,
                               const std::string& user) {
    Log(20005, user, Details().text("Name", Name).text("syncid", syncid).str());
}

void LogUserLoggedOut(E_SessionSource protocol, const std::string& clientAddr,
                      const std::string& user) {
    Log(20006, user, loginDetails(protocol, clientAddr));
}

// Both times come as finished strings, not as tDateTime, so their format is the caller's choice.
// The new time goes first, while the renaming events put the old name first.
void LogNTPTimeUpdate(const std::string& newTime, const std::string& oldTime,
                      const std::string& user) {
    // The codes jump from 20006 to 20009. A gap in this list shows only that no function here uses
    // the number, not that it is free.
    Log(20009, user, Details().text("newTime", newTime).text("oldTime", oldTime).str());
}

// The counterpart for failure is LogBackupFailed, with code 20020 and the same parameters. As with
// replication, resultCode is logged but does not switch between the two.
void LogBackupEnded(E_SyncMode syncMode, const tDateTime& startTime, E_ExecutionMode executionMode,
                    E_GenericRC resultCode, const std::string& resultMsg, long long totalFiles,
                    long long totalSize, long long changedFiles, long long changedSize,
                    long long transferredFiles, long long transferredSize,
                    const std::string& snapshot, const std::string& user) {
    Log(20010, user,
        backupRunDetails(syncMode, startTime, executionMode, resultCode, resultMsg, totalFiles,
                         totalSize, changedFiles, changedSize, transferredFiles, transferredSize,
                         snapshot));
}

// The item names Setting, Action and Name begin with capitals, as the parameters do. They are
// literal text in the log, so a change of case changes the output.
void LogAuditLog(const std::string& Setting, E_ChangeAction Action, const std::string& Name,
                 const std::string& user) {
    Log(20011, user,
        Details()
            .text("Setting", Setting)
            .option("Action", "ChangeAction", Action)
            .text("Name", Name)
            .str());
}

// Repeats the three items of LogAuditLog and adds Volume after them, under its own code. The
// chains are separate, so an item added to one does not appear in the other.
void LogSnapshotAuditLog(const std::string& Setting, E_ChangeAction Action, const std::string& Name,
                         const std::string& Volume, const std::string& user) {
    Log(20012, user,
        Details()
            .text("Setting", Setting)
            .option("Action", "ChangeAction", Action)
            .text("Name", Name)
            .text("Volume", Volume)
            .str());
}

// Reboot and shutdown have no items; who asked for them can be seen only from the user passed to
// Log.
void LogRebootLog(const std::string& user) { Log(20013, user, ""); }

void LogShutdownLog(const std::string& user) { Log(20014, user, ""); }

void LogDiskConnectedLog(const std::string& port, const std::string& user) {
    logItem(20015, "port", port, user);
}

void LogDiskDisconnectedLog(const std::string& port, const std::string& user) {
    logItem(20016, "port", port, user);
}

// The status is turned into text before Log runs. If enumString throws for an unknown ordinal, the
// change of status is not logged at all and the exception reaches the caller.
void LogArrayStatusChanged(const std::string& arrayName, E_RAIDState status,
                           const std::string& user) {
    Log(20017, user,
        Details().text("arrayName", arrayName).option("status", "RAIDState", status).str());
}

void LogMoreThanOnePartition(const std::string& port, const std::string& user) {
    logItem(20019, "port", port, user);
}

// Shares backupRunDetails with LogBackupEnded, so a failed run still reports how far it got: the
// file counts and sizes go in just as for a finished run.
void LogBackupFailed(E_SyncMode syncMode, const tDateTime& startTime, E_ExecutionMode executionMode,
                     E_GenericRC resultCode, const std::string& resultMsg, long long totalFiles,
                     long long totalSize, long long changedFiles, long long changedSize,
                     long long transferredFiles, long long transferredSize,
                     const std::string& snapshot, const std::string& user) {
    Log(20020, user,
        backupRunDetails(syncMode, startTime, executionMode, resultCode, resultMsg, totalFiles,
                         totalSize, changedFiles, changedSize, transferredFiles, transferredSize,
                         snapshot));
}

void LogConnectedToPortal(const std::string& name, const IPAddress& ip, E_PortalType type,
                          const std::string& user) {
    Log(20021, user, portalDetails(name, ip, type));
}

void LogDisconnectedFromPortal(const std::string& name, const IPAddress& ip, E_PortalType type,
                               const std::string& user) {
    Log(20022, user, portalDetails(name, ip, type));
}

// Extends the portal items with the reason and the retry figures. Since nextRetryDelay is logged
// as a bare number, its unit must be known from the caller. For example, retry 3 with delay 60
// logs just 3 and 60.
void LogConnectionToPortalFailed(const std::string& name, const IPAddress& ip, E_PortalType type,
                                 const std::string& reason, long long retry,
                                 long long nextRetryDelay, const std::string& user) {
    Log(20023, user,
        Details()
            .text("name", name)
            .text("ip", toString(ip))
            .option("type", "PortalType", type)
            .text("reason", reason)
            .number("retry", retry)
            .number("nextRetryDelay", nextRetryDelay)
            .str());
}

// Only the code and the user are logged; a caller that wants to say which certificate or why has
// no parameter for it.
void LogCertificateFailed(const std::string& user) { Log(20024, user, ""); }

// Three events share the items oldName and newName: this one, LogDuplicateArrayName and
// LogIllegalVolumeName. The code alone says whether a volume or an array was meant and whether the
// name was duplicate or illegal.
void LogDuplicateVolumeName(const std::string& oldName, const std::string& newName,
                            const std::string& user) {
    Log(20025, user, Details().text("oldName", oldName).text("newName", newName).str());
}

void LogDuplicateArrayName(const std::string& oldName, const std::string& newName,
                           const std::string& user) {
    Log(20026, user, Details().text("oldName", oldName).text("newName", newName).str());
}

// The block counts come before the sizes, and in each pair the total comes before the transferred
// part. With 40 blocks of which 40 were sent, the arguments are 40, 40 and then the two sizes.
void LogFileTransferred(const std::string& snapshot, const std::string& filename,
                        const std::string& path, const tDateTime& startTime,
                        const tDateTime& endTime, E_GenericRC resultCode,
                        const std::string& resultMsg, long long totalBlocks,
                        long long transferedBlocks, long long totalSize, long long transferedSize,
                        const std::string& user) {
    Log(20027, user,
        fileTransferDetails(snapshot, filename, path, startTime, endTime, resultCode, resultMsg,
                            totalBlocks, transferedBlocks, totalSize, transferedSize));
}

void LogDiskFailedHealthTest(const std::string& name, const std::string& user) {
    logItem(20028, "name", name, user);
}

void LogArrayDegraded(const std::string& name, const std::string& user) {
    logItem(20029, "name", name, user);
}

void LogArrayFailed(const std::string& name, const std::string& user) {
    logItem(20030, "name", name, user);
}

// Logs the address by its text form, which toString makes from the IPAddress.
void LogNetworkConnected(const std::string& port, const IPAddress& address,
                         const std::string& user) {
    Log(20031, user, Details().text("port", port).text("address", toString(address)).str());
}

// The duration is a span, not a moment, and has its own toString overload; the events with a start
// time pass a tDateTime instead.
void LogNetworkDisconnected(const std::string& port, const tDuration& duration,
                            const std::string& user) {
    Log(20032, user, Details().text("port", port).text("duration", toString(duration)).str());
}

// The one event whose only item is a number. logItem takes text, so the chain is written out here.
void LogFTPUserLoginFailedMaxSession(long long maxSessions, const std::string& user) {
    Log(20033, user, Details().number("maxSessions", maxSessions).str());
}

void LogNfsBadPath(const std::string& request, const std::string& host, const std::string& path,
                   const std::string& user) {
    Log(20034, user, nfsRequestDetails(request, host, path));
}

void LogNfsUnknownHost(const std::string& request, const std::string& host, const std::string& path,
                       const std::string& user) {
    Log(20035, user, nfsRequestDetails(request, host, path));
}

void LogNfsNoEntry(const std::string& request, const std::string& host, const std::string& path,
                   const std::string& user) {
    Log(20036, user, nfsRequestDetails(request, host, path));
}

void LogNfsNotExported(const std::string& request, const std::string& host, const std::string& path,
                       const std::string& user) {
    Log(20037, user, nfsRequestDetails(request, host, path));
}

// Writes out request, host and path itself because port has to follow them, and nfsRequestDetails
// returns a finished string. The port is a string here, not a number.
void LogNfsIllegalPort(const std::string& request, const std::string& host, const std::string& path,
                       const std::string& port, const std::string& user) {
    Log(20038, user,
        Details()
            .text("request", request)
            .text("host", host)
            .text("path", path)
            .text("port", port)
            .str());
}

void LogNfsAuth(const std::string& request, const std::string& host, const std::string& path,
                const std::string& user) {
    Log(20039, user, nfsRequestDetails(request, host, path));
}

// Names one recipient. LogFailedSendingAlertToAll, code 20041, has no items, so a log reader who
// needs the addresses must find them in events of this kind.
void LogFailedSendingAlertToRecipient(const std::string& recipient, const std::string& user) {
    logItem(20040, "recipient", recipient, user);
}

void LogFailedSendingAlertToAll(const std::string& user) { Log(20041, user, ""); }

void LogIllegalVolumeName(const std::string& oldName, const std::string& newName,
                          const std::string& user) {
    Log(20042, user, Details().text("oldName", oldName).text("newName", newName).str());
}

// Cannot use fileTransferDetails, since it has no times, blocks or sizes. Here retry is free text,
// while the portal event logs a number under the same item name.
void LogFileSyncFailed(const std::string& snapshot, const std::string& filename,
                       const std::string& path, E_GenericRC resultCode,
                       const std::string& resultMsg, const std::string& retry,
                       const std::string& user) {
    Log(20043, user,
        Details()
            .text("snapshot", snapshot)
            .text("filename", filename)
            .text("path", path)
            .option("resultCode", "GenericRC", resultCode)
            .text("resultMsg", resultMsg)
            .text("retry", retry)
            .str());
}

// Same details as LogFileTransferred, so a partial transfer can be read from the figures: 40 total
// blocks with 25 transferred means that 15 were not sent.
void LogFileTransferFailed(const std::string& snapshot, const std::string& filename,
                           const std::string& path, const tDateTime& startTime,
                           const tDateTime& endTime, E_GenericRC resultCode,
                           const std::string& resultMsg, long long totalBlocks,
                           long long transferedBlocks, long long totalSize,
                           long long transferedSize, const std::string& user) {
    Log(20044, user,
        fileTransferDetails(snapshot, filename, path, startTime, endTime, resultCode, resultMsg,
                            totalBlocks, transferedBlocks, totalSize, transferedSize));
}

void LogSMTPServerProblem(const std::string& description, const std::string& user) {
    logItem(20045, "description", description, user);
}

void LogLogVolumeNotReady(const std::string& configuredVolume, const std::string& user) {
    logItem(20046, "configuredVolume", configuredVolume, user);
}

void LogMountFailed(const std::string& fsType, const std::string& user) {
    logItem(20047, "fsType", fsType, user);
}

// LogAgentSyncFailed logs the same two items under 20070, so only the code separates the two kinds
// of sync.
void LogSyncFailed(const std::string& name, long long days, const std::string& user) {
    Log(20048, user, Details().text("name", name).number("days", days).str());
}

// Usage and free space arrive as ready text, so any rounding, percent sign or unit is already in
// them.
void LogVolumeFull(const std::string& volume, const std::string& usage,
                   const std::string& freeSpace, const std::string& user) {
    Log(20049, user,
        Details().text("volume", volume).text("usage", usage).text("freeSpace", freeSpace).str());
}

void LogCloudConnectFailed(const std::string& serverName, const tDateTime& downSince,
                           const std::string& user) {
    Log(20050, user,
        Details().text("serverName", serverName).text("downSince", toString(downSince)).str());
}

// Takes the time first and the error text second, and writes them in that order. The time goes
// through toString like the other tDateTime items.
void LogCloudBackupFailed(const tDateTime& LastSuccess, const std::string& lastBackupError,
                          const std::string& user) {
    Log(20051, user,
        Details()
            .text("LastSuccess", toString(LastSuccess))
            .text("lastBackupError", lastBackupError)
            .str());
}

// The agent events for connecting, disconnecting and failed login differ only in their code, so an
// item added to agentDetails shows up in all three.
void LogAgentConnected(const std::string& hostname, E_SessionSource protocol,
                       const std::string& clientAddr, const std::string& user) {
    Log(20052, user, agentDetails(hostname, protocol, clientAddr));
}

void LogAgentDisconnected(const std::string& hostname, E_SessionSource protocol,
                          const std::string& clientAddr, const std::string& user) {
    Log(20053, user, agentDetails(hostname, protocol, clientAddr));
}

void LogAgentLoginFailed(const std::string& hostname, E_SessionSource protocol,
                         const std::string& clientAddr, const std::string& user) {
    Log(20054, user, agentDetails(hostname, protocol, clientAddr));
}

void LogVirusDetected(const std::string& filename, const std::string& folder,
                      const std::string& virusname, const std::string& user) {
    Log(20055, user,
        Details()
            .text("filename", filename)
            .text("folder", folder)
            .text("virusname", virusname)
            .str());
}

void LogVirusDBUpdated(const std::string& mainVer, const std::string& dailyVer,
                       const std::string& user) {
    Log(20056, user, Details().text("mainVer", mainVer).text("dailyVer", dailyVer).str());
}

// The third replication ending. Its code, 20057, lies far from 20003 and 20004, so a filter on
// neighbouring codes would miss it.
void LogReplicationTaskEndedWithErrors(const std::string& Name, const tDateTime& startTime,
                                       E_ExecutionMode executionMode, E_GenericRC resultCode,
                                       const std::string& resultMsg, long long totalFiles,
                                       long long totalSize, long long transferredFiles,
                                       long long transferredSize, const std::string& syncid,
                                       const std::string& user) {
    Log(20057, user,
        replicationDetails(Name, startTime, executionMode, resultCode, resultMsg, totalFiles,
                           totalSize, transferredFiles, transferredSize, syncid));
}

void LogVolumeContainErrors(const std::string& volume, const std::string& user) {
    logItem(20058, "volume", volume, user);
}

void LogStorageCommandFailed(const std::string& command, const std::string& user) {
    logItem(20059, "command", command, user);
}

// The four completed checks, 20060 to 20063, log only the volume; the outcome is in the code. A
// check that was stopped, 20064, also logs its cause.
void LogFSCKCompletedNoErrors(const std::string& volume, const std::string& user) {
    logItem(20060, "volume", volume, user);
}

void LogFSCKCompletedFixed(const std::string& volume, const std::string& user) {
    logItem(20061, "volume", volume, user);
}

void LogFSCKCompletedWithErrors(const std::string& volume, const std::string& user) {
    logItem(20062, "volume", volume, user);
}

void LogFSCKCompletedWithPersistentErrors(const std::string& volume, const std::string& user) {
    logItem(20063, "volume", volume, user);
}

void LogFSCKStopped(const std::string& volume, const std::string& cause, const std::string& user) {
    Log(20064, user, Details().text("volume", volume).text("cause", cause).str());
}

void LogCIFSConnDropped(const std::string& cause, const std::string& user) {
    logItem(20065, "cause", cause, user);
}

// The three domain connection states log the same item, so picking the right function is the only
// way to record which state it was.
void LogADConnOK(const std::string& domain, const std::string& user) {
    logItem(20066, "domain", domain, user);
}

void LogADConnLocalError(const std::string& domain, const std::string& user) {
    logItem(20067, "domain", domain, user);
}

void LogADConnTransientError(const std::string& domain, const std::string& user) {
    logItem(20068, "domain", domain, user);
}

void LogLogDBReset(const std::string& user) { Log(20069, user, ""); }

void LogAgentSyncFailed(const std::string& name, long long days, const std::string& user) {
    Log(20070, user, Details().text("name", name).number("days", days).str());
}

// These four repeat the pattern of the first four functions with their own codes and with a notice
// level in place of debug.
void LogError(const std::string& details, const std::string& user) {
    logItem(30001, "details", details, user);
}

void LogWarning(const std::string& details, const std::string& user) {
    logItem(30002, "details", details, user);
}

void LogNotice(const std::string& details, const std::string& user) {
    logItem(30003, "details", details, user);
}

void LogInfo(const std::string& details, const std::string& user) {
    logItem(30004, "details", details, user);
}
