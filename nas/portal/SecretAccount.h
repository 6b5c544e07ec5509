#pragma once

#include <string>

#include "db/DataSet.h"

// Which portal account the device's shared secret was issued for. The
// portal issues a secret, a device name and with it the device's backup
// folder to an account (server, user, password). A setup that names another
// account does not throw the secret away: the device attaches to the new
// account, and only an attach the portal accepts replaces the secret. So a
// mistyped password or server, refused by the portal, and its correction
// leave the device its secret, its device name and its folder.
//
// The stamp is a digest of the account kept beside the secret in the
// portal settings ("secretAccount"); server and user are taken without
// regard to letter case, as a setup compares them. Plain functions of a
// settings object; any thread.
namespace secretaccount {

extern const char kField[];  // "secretAccount"

// The digest of the account the settings name: "serverName", "user" and the
// clear text of "password".
std::string stampOf(const DataSet& settings);
// The account the settings' secret goes with: its stamp, or for a secret
// stored without one (before stamps were kept, when every change of account
// cleared the secret) the settings' own account; the settings' own account
// too when they hold no secret.
std::string secretStamp(const DataSet& settings);
// Whether the settings hold a secret issued for the account they name: the
// device logs in with it instead of attaching.
bool fits(const DataSet& settings);

}  // namespace secretaccount
