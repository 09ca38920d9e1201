/*
 * Each class implements one interface by recording the calls it gets in public fields that a test
 * reads afterwards, and answers from fields the test sets beforehand (stat, external, answered,
 * peers). Destructors and step calls also log, so a test that hands several of these objects one
 * Events list can check the order in which the module steps them and tears them down. FakeStorage
 * owns its FakeFile objects, keyed and ordered by start frame, while FakeTracker and FakeLogServer
 * pass part of their work on to their real base classes.
 */
#pragma once
// Stand-ins for the download module's surroundings: the UPnP gateway, the stream sink, the
// storage, the tracker and the log server. Each writes what happens to it into a shared event
// list when it has one.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rtmp/amf_service.h"
#include "peers/log_server.h"
#include "module/storage.h"
#include "peers/tracker.h"
#include "peers/upnp_gateway.h"

namespace livepeer::fakes {

using Events = std::vector<std::string>;

// Every fake logs through here, so a null list turns logging off instead of failing.
inline void note(Events* events, const std::string& what) {
  if (events) events->push_back(what);
}

// Hands out mapping handles 7, 8, 9, ... from its own counter and keeps each request until it is
// unmapped; the handler is stored but never called.
class FakeGateway : public I_upnp_gateway {
 public:
  struct request {
    uint16_t port;
    int protocol;
    I_upnp_handler* handler;
  };
  bool step() override { return false; }
  upnp_mapping_t map_port(uint16_t port, int protocol, I_upnp_handler* handler) override {
    const upnp_mapping_t h = next_++;
    requests[h] = {port, protocol, handler};
    note(events, "gateway.map " + std::to_string(port));
    return h;
  }
  // Logs the handle, not the port, and an unknown handle is still recorded in unmapped.
  void unmap_port(upnp_mapping_t mapping) override {
    unmapped.push_back(mapping);
    requests.erase(mapping);
    note(events, "gateway.unmap " + std::to_string(mapping));
  }
  uint32_t external_ip() override { return external; }
  void set_report_url(const std::string&) override {}

  std::map<upnp_mapping_t, request> requests;
  std::vector<upnp_mapping_t> unmapped;
  uint32_t external = 0;
  Events* events = nullptr;

 private:
  upnp_mapping_t next_ = 7;
};

// Keeps each segment twice, at the same index: its size in segments and a copy of its bytes in
// data.
class FakeSink : public I_data_recver {
 public:
  void on_segment(const segment_feed& s) override {
    segments.push_back(s.size);
    data.emplace_back(reinterpret_cast<const char*>(s.data), s.size);
  }
  // Every query is recorded and gets the same answer, whatever stream it names.
  int stream_stat(const stream_ids& ids) override {
    stat_asked.push_back(ids);
    return stat;
  }
  void apply_config(const stream_ids& ids, const std::string& text) override {
    configs.emplace_back(ids, text);
    note(events, "sink.apply_config");
  }

  int stat = 0;
  std::vector<uint32_t> segments;
  std::vector<std::string> data;
  std::vector<stream_ids> stat_asked;
  std::vector<std::pair<stream_ids, std::string>> configs;
  Events* events = nullptr;
};

// Only the start frame, the time and the optional bitmap mean anything; every other query answers
// 0, -1, false or null.
class FakeFile : public I_file {
 public:
  FakeFile(int64_t start, int32_t time) : start_(start), time_(time) {}
  // bitmap() stays null until this is called; afterwards it reports 4 blocks, with all 4 set when
  // complete and 3 of 4 when not.
  void set_complete(bool complete) {
    has_bitmap_ = true;
    bitmap_.bit_count = 4;
    bitmap_.set_count = complete ? 4 : 3;
  }

  void reset() override {}
  uint8_t* alloc(int32_t) override { return nullptr; }
  bool set_header(const uint8_t*, int32_t, const peer_id&) override { return false; }
  bool put_block(int64_t, const uint8_t*, int32_t, const peer_id&) override { return false; }
  bool put_blocks(int64_t, int32_t, const uint8_t*, int32_t) override { return false; }
  const segment_bitmap* bitmap() const override { return has_bitmap_ ? &bitmap_ : nullptr; }
  int64_t start_frame() const override { return start_; }
  int32_t total_size() const override { return 0; }
  int32_t header_size() const override { return 0; }
  int32_t block_size(int64_t) const override { return -1; }
  const uint8_t* block_data(int64_t, int32_t*) const override { return nullptr; }
  const uint8_t* blocks_data(int64_t, int32_t, int32_t*) const override { return nullptr; }
  int64_t frame_of(int32_t) const override { return -1; }
  int32_t index_of(int64_t) const override { return -1; }
  const uint8_t* buffer() const override { return nullptr; }
  bool locate(int64_t, std::pair<int32_t, int32_t>*) const override { return false; }
  int32_t time() const override { return time_; }

 private:
  int64_t start_;
  int32_t time_;
  bool has_bitmap_ = false;
  segment_bitmap bitmap_;
};

// Files live in a map ordered by start, so the first file is always the one with the smallest
// start frame.
class FakeStorage : public I_storage {
 public:
  explicit FakeStorage(Events* events = nullptr) : events_(events) {}
  ~FakeStorage() override { note(events_, "~storage"); }

  // Every call is logged in adds, but a start already held keeps its first file: add(500, 10) then
  // add(500, 20) leaves one file whose time is 10.
  void add(int64_t start, int32_t time) override {
    adds.emplace_back(start, time);
    if (!files.count(start)) files[start] = std::make_unique<FakeFile>(start, time);
  }
  void remove_first() override {
    if (!files.empty()) files.erase(files.begin());
  }
  void remove(int64_t start) override { files.erase(start); }
  // An empty storage answers 0, which cannot be told apart from a file that starts at frame 0.
  int64_t first_start() const override { return files.empty() ? 0 : files.begin()->first; }
  int64_t next_start(int64_t) const override { return -1; }
  int32_t count() const override { return int32_t(files.size()); }
  // Writes at most max starts, in ascending order, and returns how many it wrote; with three files
  // and max 2 it writes the two smallest and returns 2.
  int32_t list_starts(int64_t* out, int32_t max) const override {
    int32_t n = 0;
    for (auto it = files.begin(); it != files.end() && n < max; ++it) out[n++] = it->first;
    return n;
  }
  I_file* get(int64_t start) override {
    auto it = files.find(start);
    return it == files.end() ? nullptr : it->second.get();
  }
  bool step() override {
    note(events_, "storage.step");
    return false;
  }
  // Checks with count first, so an absent start does not create an empty map entry.
  FakeFile* file(int64_t start) { return files.count(start) ? files[start].get() : nullptr; }

  std::map<int64_t, std::unique_ptr<FakeFile>> files;
  std::vector<std::pair<int64_t, int32_t>> adds;

 private:
  Events* events_;
};

// Wraps a real tracker built from the same arguments; the accessors let a test check what the
// module constructed it with.
class FakeTracker : public C_tracker {
 public:
  FakeTracker(const stream_ids& ids, uint32_t ip, uint16_t port, I_tcpModule* tcp,
              I_tracker_data_handler* handler, Events* events)
      : C_tracker(ids, ip, port, tcp, handler), events_(events) {}
  ~FakeTracker() override { note(events_, "~tracker"); }

  // Keeps the record without announcing it: the module's tests see no tracker traffic.
  void set_record(const peer_record& record) override {
    record_ = record;
    records.push_back(record);
    note(events_, "tracker.set_record");
  }
  uint32_t answers() const override { return answered; }
  uint32_t all_peers_count() const override { return peers; }
  bool step() override {
    note(events_, "tracker.step");
    return false;
  }
  // Logs first, then lets the base class handle the connect as usual.
  void i_onConnect(socket_t s, conn_t pending, void* ctx) override {
    note(events_, "tracker.connect");
    C_tracker::i_onConnect(s, pending, ctx);
  }

  uint32_t ip() const { return ip_; }
  uint16_t port() const { return port_; }
  I_tcpModule* tcp() const { return tcp_; }
  const stream_ids& ids() const { return ids_; }

  std::vector<peer_record> records;
  uint32_t answered = 0;  // what answers() says
  uint32_t peers = 0;

 private:
  Events* events_;
};

// Unlike the tracker, this passes records and parameters on to the base class before copying and
// logging them.
class FakeLogServer : public C_log_server {
 public:
  FakeLogServer(const std::string& address, I_tcpModule* tcp, Events* events)
      : C_log_server(address, tcp), events_(events) {}
  ~FakeLogServer() override { note(events_, "~log_server"); }

  void set_record(const uint8_t* record) override {
    C_log_server::set_record(record);
    // Copies exactly 206 bytes from record, so the caller must pass at least that many.
    records.emplace_back(reinterpret_cast<const char*>(record), 206);
    note(events_, "log.set_record");
  }
  void set_parameters(const std::string& text) override {
    C_log_server::set_parameters(text);
    parameters.push_back(text);
    note(events_, "log.set_parameters");
  }
  bool step() override {
    note(events_, "log.step");
    return false;
  }

  std::vector<std::string> records;
  std::vector<std::string> parameters;

 private:
  Events* events_;
};

}  // namespace livepeer::fakes
