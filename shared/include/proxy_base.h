#pragma once
// The outside local proxy library (proxy.dll, here libproxy.so) as the pace controller and the
// stream server see it. The proxy accepts the player's video requests and hands each accepted
// socket to its observer; from then on the observer owns the socket.
//
// Export (plain name): proxy_base* create(proxy_base** out, DataVault* records, int);
// The object lives as long as the library: there is no destroy operation.

class DataVault;

class proxy_base {
 public:
  // The proxy's callback interface, in this slot order.
  class observer {
   public:
    // Runs on the proxy's thread. `socket` is an accepted TCP socket in non-blocking mode (-1:
    // none), `url` the absolute address the player asked for (query included) and `start_offset`
    // the byte offset it asked for (0: from the start). The fourth argument is not used.
    virtual void on_request(int socket, const char* url, int start_offset, int) = 0;
    virtual void on_notice(int) = 0;

   protected:
    ~observer() = default;
  };

  // Slot 0: stores the observer that receives the requests (replacing an earlier one).
  virtual void add_observer(observer* o) = 0;
  // Slot 1: stops listening; returns only when no on_request call runs or can start.
  virtual void stop() = 0;

 protected:
  ~proxy_base() = default;
};

using proxy_create_fn = proxy_base* (*)(proxy_base** out, DataVault* records, int);
