#pragma once
// The installer preparation and the update offer: the installer that the run brought into the
// temporary folder ("InstallPack.exe") becomes "setup.exe" beside that folder, and the offer goes
// to the bridge.
#include <functional>
#include <string>

#include "hostbridge_client.h"
#include "version_check.h"

namespace OrvoAutoUpdate {

// Whether the run's list names `unzip_name` with this content digest.
using Vouch = std::function<bool(const std::string& unzip_name, const std::string& digest)>;

// The parent of the temporary folder + "/setup.exe".
std::string InstallerTarget(const std::string& temp_folder);

// Moves "InstallPack.exe" of the temporary folder to the target (mode 0700) when the list vouches
// for it. Returns the target path whether or not this call moved anything: an installer found there
// was put there by an earlier run after the same check.
std::string PrepareInstaller(const std::string& temp_folder, const Vouch& vouched);

// Prepares the installer and sends the offer: `mandatory` says whether the published version is
// newer, the texts go as GBK, the installer path is the target's always.
void OfferUpdate(I_Udp_Server* session, const VersionCheck& check, const std::string& temp_folder,
                 const Vouch& vouched);

}  // namespace OrvoAutoUpdate
