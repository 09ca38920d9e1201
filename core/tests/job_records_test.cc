// A job's records: registered once the length is known, rewritten once a second, released with
// the job; one running job per status key.
#include <gtest/gtest.h>

#include "job_harness.h"
#include "log_capture.h"
#include "servers.h"

namespace core_testing {
namespace {

TEST(JobRecords, StartRegistersOneSourceAndThePlanAndRemovalReleasesThem) {
  nginx_server nginx;
  job_harness h;
  std::string url = nginx.url("/v/abc/clip.flv?k=1");
  auto job = h.make_job("d/0123456789abcdef0123456789abcdef.flv");
  job->start_download(url, nullptr);
  const std::string key = "0123456789abcdef0123456789abcdef.flv";
  EXPECT_EQ(job->status_key(), key);
  EXPECT_TRUE(job->started());
  EXPECT_EQ(job->file_length(), 104857600u);
  ASSERT_NE(h.record(key), nullptr);
  EXPECT_EQ(h.record(key)->total_filelength, 0u);  // zeroed until the first second
  _STRU_DOWNLOAD_INFO* info = h.info(key);
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->http_sources.size(), 1u);
  EXPECT_EQ(info->http_sources[0]->address(), url);
  EXPECT_EQ(info->http_sources[0]->file_length(), 104857600u);
  EXPECT_EQ(info->segment_count, 50u);
  EXPECT_EQ(info->segment_size, 2097152u);
  EXPECT_EQ(job->sched().address_without_query(), nginx.url("/v/abc/clip.flv"));

  job.reset();
  EXPECT_EQ(h.record(key), nullptr);
  EXPECT_EQ(h.info(key), nullptr);
  EXPECT_TRUE(h.node.status_keys.claim(key));  // released with the job
}

TEST(JobRecords, TheRecordIsRewrittenOncePerSecond) {
  nginx_server nginx;
  job_harness h;
  auto job = h.make_job("a.flv");
  job->start_download(nginx.url("/v/abc/clip.flv"), nullptr);
  ASSERT_TRUE(job->started());
  status* r = h.record("a.flv");
  ASSERT_NE(r, nullptr);
  r->p2p_upload_speed = 9.0f;  // not the job's: cleared at the next second

  job->download_tick(20);
  EXPECT_EQ(r->total_filelength, 0u);
  job->download_tick(1000);
  EXPECT_EQ(r->total_filelength, 104857600u);
  EXPECT_EQ(r->http_accelerator_count, 1u);
  EXPECT_EQ(r->p2p_upload_speed, 0.0f);
  job->download_tick(1020);
  EXPECT_EQ(r->http_accelerator_count, 1u);
  job->download_tick(2000);
  EXPECT_EQ(r->http_accelerator_count, 1u);
  EXPECT_EQ(r->total_downloaded, 0u);
}

TEST(JobRecords, ALengthTooLongForAPlanLeavesTheJobWithoutLength) {
  nginx_server nginx;
  job_harness h;
  log_capture log;
  auto job = h.make_job("huge.flv");
  job->start_download(nginx.url("/v/big/huge.flv"), nullptr);
  EXPECT_EQ(nginx.count("\"HEAD /v/big/huge.flv HTTP/1.1\" 200"), 1);
  EXPECT_EQ(job->file_length(), 0u);
  EXPECT_FALSE(job->started());
  EXPECT_EQ(h.record("huge.flv"), nullptr);
  EXPECT_TRUE(log.contains("274743689217 bytes cannot be cut into segments"));
}

// Two running jobs must not share one status key: the second stays without length, and neither
// its ticks nor its removal touch the first one's records.
TEST(JobRecords, ASecondJobOnAKeyInUseTakesANumberedOne) {
  nginx_server nginx;
  job_harness h;
  log_capture log;
  auto first = h.make_job("k.flv");
  first->start_download(nginx.url("/v/abc/clip.flv?k=1"), nullptr);
  ASSERT_TRUE(first->started());
  _STRU_DOWNLOAD_INFO* info = h.info("k.flv");
  ASSERT_NE(info, nullptr);
  first->download_tick(1000);
  status before = *h.record("k.flv");

  // The second job of the name takes a numbered one, with records of its own.
  auto second = h.make_job("k.flv");
  second->start_download(nginx.url("/r/abc/clip.flv"), nullptr);
  EXPECT_TRUE(second->started());
  EXPECT_EQ(second->status_key(), "k(1).flv");
  EXPECT_EQ(second->cache_file_name(), "k(1).flv");
  ASSERT_NE(h.info("k(1).flv"), nullptr);
  EXPECT_NE(h.info("k(1).flv"), info);
  EXPECT_EQ(h.info("k.flv"), info);
  EXPECT_EQ(info->http_sources.size(), 1u);
  EXPECT_EQ(info->segment_size, 2097152u);
  second->download_tick(2000);
  EXPECT_EQ(h.record("k.flv")->http_accelerator_count, before.http_accelerator_count);
  EXPECT_EQ(h.record("k.flv")->total_filelength, before.total_filelength);
  second.reset();
  EXPECT_EQ(h.info("k(1).flv"), nullptr);
  EXPECT_NE(h.record("k.flv"), nullptr);
  EXPECT_EQ(h.info("k.flv"), info);

  first.reset();
  EXPECT_EQ(h.record("k.flv"), nullptr);
  auto third = h.make_job("k.flv");
  third->start_download(nginx.url("/v/abc/clip.flv?k=3"), nullptr);
  EXPECT_TRUE(third->started());
}

// A finished file found in the cache registered its records first: the job takes them over.
TEST(JobRecords, ACachedFilesRecordIsAdopted) {
  nginx_server nginx;
  job_harness h;
  h.store.getDownloadStatusInfo()->SetDownloadStatus("cached.flv", status{});
  auto* cached = new _STRU_DOWNLOAD_INFO;
  ASSERT_TRUE(h.store.getHttpDownloaderList()->setDownLoader("cached.flv", cached));

  auto job = h.make_job("cached.flv");
  job->start_download(nginx.url("/v/abc/clip.flv"), nullptr);
  ASSERT_TRUE(job->started());
  EXPECT_EQ(h.info("cached.flv"), cached);
  EXPECT_EQ(cached->http_sources.size(), 1u);
  EXPECT_EQ(cached->segment_count, 50u);
  job.reset();  // frees the adopted record too
  EXPECT_EQ(h.info("cached.flv"), nullptr);
  EXPECT_EQ(h.record("cached.flv"), nullptr);
}

TEST(JobRecords, WithoutAStoreTheJobKeepsItsLengthButHasNoRecords) {
  nginx_server nginx;
  job_harness h;
  h.node.records = nullptr;
  auto job = h.make_job("n.flv");
  job->start_download(nginx.url("/v/abc/clip.flv"), nullptr);
  EXPECT_EQ(job->file_length(), 104857600u);
  EXPECT_FALSE(job->started());
  EXPECT_EQ(job->records(), nullptr);
  job->download_tick(1000);
  job->download_tick(30000);
  EXPECT_EQ(h.record("n.flv"), nullptr);
  EXPECT_EQ(h.info("n.flv"), nullptr);
}

}  // namespace
}  // namespace core_testing
