#pragma once
// The maker's servers and web sites that the bridge's built-in texts name. They sit under the
// reserved ".invalid" domain, which no resolver answers, until a deployment sets its own: a run
// without configuration reaches no machine. Every address the bridge fetches at run time comes
// from the configuration files, so an install copy can point elsewhere.
#define ORVO_DOWNLOAD_SERVER "http://download.orvo.invalid"  // update file lists, version document
#define ORVO_STATS_SERVER "http://stats.orvo.invalid"        // statistics requests
#define ORVO_CLIENT_APP_SERVER "http://client.orvo.invalid"  // the live client's video lists
#define ORVO_APP_SITE "http://app.orvo.invalid"              // help pages
#define ORVO_MAIN_SITE "http://www.orvo.invalid"             // home and feedback pages
