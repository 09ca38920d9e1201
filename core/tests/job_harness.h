#pragma once
// A download job outside an engine: its own records store, node and file manager (on a fresh
// cache folder).
#include <memory>
#include <string>

#include "datavault/data_vault.h"
#include "download/downloader_manager.h"
#include "download/http_downloader.h"
#include "base/engine_globals.h"
#include "fixture_process.h"
#include "cache/file_manager.h"
#include "peers/node_context.h"
#include "base/stru_download_info.h"

namespace core_testing {

using namespace orvo_testing;

struct job_harness {
  DataVault store{1};
  node_context node;
  temp_folder cache;
  file_manager files;

  job_harness() {
    node.records = &store;
    files.start(cache.path() + "/");
    // The jobs' index lookups go to a closed loopback port unless a test named a server.
    outside_hosts hosts = current_hosts();
    if (hosts.index_server == outside_hosts().index_server) {
      hosts.index_server = "http://127.0.0.1:1";
      set_hosts(hosts);
    }
  }

  std::shared_ptr<downloader_manager> make_job(const std::string& cache_file_name,
                                               uint32_t limit_ms = 300000) {
    auto job = std::make_shared<downloader_manager>();
    job->attach(cache_file_name, &node, &files);
    job->set_length_limit_ms(limit_ms);
    return job;
  }

  status* record(const std::string& key) {
    return store.getDownloadStatusInfo()->GetDownloadStatus(key);
  }
  _STRU_DOWNLOAD_INFO* info(const std::string& key) {
    return store.getHttpDownloaderList()->getDownLoader(key);
  }
};

}  // namespace core_testing
