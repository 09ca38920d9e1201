#pragma once
// CPortForwardEngine: finds the UPnP gateway and adds or deletes one port mapping on it, each on
// a short-lived worker thread of its own ("DevInfo", "AddMap", "DelMap"). At most one worker of
// each kind runs; a request while one runs is dropped. Nothing is reported: a network without a
// gateway, or a gateway that refuses, leaves things as they are.
//
// Discovery sends its search through the interface named by ORVO_UPNP_MULTICAST_IF (an IPv4
// address; unset: the system's choice, and a local minissdpd's list is used too).
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class CPortForwardEngine {
 public:
  class IObserver {
   public:
    // On the discovery thread. True also when no gateway answered.
    virtual void on_discovery_done(bool success) = 0;

   protected:
    ~IObserver() = default;
  };

  // One mapping, as texts.
  struct mapping_record {
    std::string remote_host;  // stays empty
    std::string external_port;
    std::string internal_port;
    std::string protocol;
    std::string internal_client;  // dotted IPv4
    std::string enabled;          // "Yes" or other
    std::string description;
    bool empty() const { return external_port.empty(); }
  };

  // `observer` must outlive this object.
  explicit CPortForwardEngine(IObserver* observer);
  // Waits, without limit, for every worker still running.
  virtual ~CPortForwardEngine();
  CPortForwardEngine(const CPortForwardEngine&) = delete;
  CPortForwardEngine& operator=(const CPortForwardEngine&) = delete;

  bool start_discovery();
  bool start_adding(const mapping_record& mapping);
  // Deletes the mapping this engine added. The worker first waits for a running discovery and
  // adding worker to end, so the deletion never overtakes the addition.
  bool start_deleting();
  // Waits for every worker; the destructor does the same.
  void wait_all();

 private:
  void discovery_worker();
  void adding_worker();
  void deleting_worker();
  bool start(bool& running, std::thread& thread, void (CPortForwardEngine::*worker)());
  void finish(bool& running);

  IObserver* observer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool discovering_ = false;
  bool adding_ = false;
  bool deleting_ = false;
  std::thread discovery_thread_;
  std::thread adding_thread_;
  std::thread deleting_thread_;
  // The gateway that discovery found: no gateway, no requests.
  std::string control_url_;
  std::string service_type_;
  mapping_record to_add_;
  mapping_record to_delete_;
  bool added_ = false;  // the gateway accepted to_add_
};
