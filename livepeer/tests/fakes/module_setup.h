#pragma once
// What the download module's peer-side tests give every module: the "create" record, an
// environment that fixes what the module draws and probes (lan_rank, the adapter's address, the
// peer port), and time-server answers that list segments.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fake_parts.h"
#include "module/create_params.h"
#include "module/download_env.h"
#include "module/download_module.h"

namespace livepeer::fakes {

inline create_params module_params() {
  create_params p;
  p.program_id = "cctv1";
  p.stream_id = "800k";
  p.tracker = "10.0.0.2:9001";
  p.time_server = "127.0.0.1:8765";
  p.http_source = "10.0.0.6:80";
  return p;
}

// `rank` is drawn for lan_rank; every peer port is free; `public_is_local` stands for the
// service-wide flag. The factories are left to the test.
inline download_env fixed_env(std::function<uint32_t()> rank, std::array<uint8_t, 8> mac,
                              bool* public_is_local) {
  download_env e;
  e.random = std::move(rank);
  e.adapter_mac = [mac](uint32_t) { return mac; };
  e.port_taken = [](uint16_t) { return false; };
  e.public_is_local = public_is_local;
  return e;
}

// A query answer seen from `your_ip` that lists `starts`.
inline std::string time_answer(const std::string& your_ip, const std::vector<int64_t>& starts) {
  std::string text = "your_ip=" + your_ip + "\nserver_time=1699999990\npath=/live/cctv1/\n";
  text += "count=" + std::to_string(starts.size()) + "\n";
  for (int64_t s : starts) text += "create_time=1699999000&start_frame=" + std::to_string(s) + "\n";
  return text;
}

// A tracker factory: the tracker counts as answered, reports `peers` online, and is kept in
// `*made` (owned by the module).
inline std::function<C_tracker*(const stream_ids&, uint32_t, uint16_t, I_tcpModule*,
                                I_tracker_data_handler*)>
answered_tracker(FakeTracker** made, uint32_t peers) {
  return [made, peers](const stream_ids& ids, uint32_t ip, uint16_t port, I_tcpModule* tcp,
                       I_tracker_data_handler* h) {
    *made = new FakeTracker(ids, ip, port, tcp, h, nullptr);
    (*made)->answered = 1;
    (*made)->peers = peers;
    return *made;
  };
}

// Starts `m` with `sink`, then hands it `parameters` and a first answer (seen from 10.1.2.3)
// listing `starts`.
inline void start_listed(C_download_module& m, I_data_recver* sink, const std::string& parameters,
                         const std::vector<int64_t>& starts) {
  m.start(sink);
  m.on_parameters(parameters.c_str());
  const std::string text = time_answer("10.1.2.3", starts);
  m.on_time_answer(text.c_str(), uint32_t(text.size()), false);
}

}  // namespace livepeer::fakes
