#pragma once
// The maker's servers and web sites that the bridge's built-in texts name. They sit under the
// reserved ".example" domain until a deployment sets its own; every address the bridge fetches
// at run time comes from the configuration files, so an install copy can point elsewhere.
#define ORVO_DOWNLOAD_SERVER "http://download.orvo.example"  // update file lists, version document
#define ORVO_STATS_SERVER "http://stats.orvo.example"        // statistics requests
#define ORVO_CLIENT_APP_SERVER "http://client.orvo.example"  // the live client's video lists
#define ORVO_APP_SITE "http://app.orvo.example"              // help pages
#define ORVO_MAIN_SITE "http://www.orvo.example"             // home and feedback pages
