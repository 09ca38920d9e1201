/*
 * Performs HTTP and HTTPS GET requests with libcurl, and splits URLs into scheme, host, port and
 * path. A request either collects the body up to Options::max_body or hands each piece to a
 * caller's sink. get and get_stream both go through perform, which wires a per-call Transfer into
 * three callbacks: on_data for the body, on_progress for cancellation, and on_prereq for the
 * one-time connected hook. The Response records the HTTP status, the curl result and whether a
 * connection was made, even when the request fails.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include <memory>

namespace platform::http {
namespace {

// Per-request state shared with the callbacks through curl's user pointers. It lives on perform's
// stack for the whole curl_easy_perform call.
struct Transfer {
  const Options* options;
  const PieceSink* sink;  // null: keep the body
  const ConnectedHook* on_connected;
  std::string body;
  bool too_large = false;
  bool connected = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // With a sink, nothing is kept or limited. A false return from the sink aborts the transfer just
  // as an oversize body does, but without setting too_large.
  if (t->sink != nullptr) return (*t->sink)(data, n) ? n : 0;
  // Checked before appending, so the body never exceeds max_body. For example, with max_body 1000
  // and 900 bytes kept, a 200-byte piece fails the whole request rather than being cut.
  if (t->body.size() + n > t->options->max_body) {
    t->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  t->body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A nonzero return aborts the transfer, so a cancel flag that is set is noticed at curl's next
  // progress call.
  return t->options->cancel != nullptr && t->options->cancel->load() ? 1 : 0;
}

// Called for every request on a connection that stands; the hook sees only the first.
int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (t->connected) return CURL_PREREQFUNC_OK;
  t->connected = true;
  // An empty hook counts as approval. A hook that returns false aborts before the request is sent.
  if (t->on_connected != nullptr && *t->on_connected && !(*t->on_connected)())
    return CURL_PREREQFUNC_ABORT;
  return CURL_PREREQFUNC_OK;
}

Response perform(const std::string& url, const Options& options, const PieceSink* sink,
                 const ConnectedHook* on_connected) {
  Response r;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    r.error = "cannot create an HTTP request";
    r.curl_code = CURLE_OUT_OF_MEMORY;
    return r;
  }
  Transfer t{&options, sink, on_connected, std::string(), false, false};
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  // Stops curl from using signals for its timeouts, which matters when requests run on several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options.connect_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.total_timeout_ms);
  // Stall detection is on only when stall_seconds is positive: staying below
  // stall_bytes_per_second for that long aborts the transfer.
  if (options.stall_seconds > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, options.stall_bytes_per_second);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options.stall_seconds);
  }
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, options.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options.max_redirects);
  // Only http and https are accepted, both for the first URL and for any redirect target.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (!options.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  // Progress callbacks are off by default in curl; without this line the cancel flag would never
  // be checked.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  CURLcode rc = curl_easy_perform(curl);
  // Read before cleanup, because the handle is gone afterwards.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(curl);
  r.curl_code = rc;
  r.connected = t.connected;
  // Checked before rc, so the size message takes the place of curl's generic write error.
  if (t.too_large) {
    r.too_large = true;
    r.error = "the body is longer than " + std::to_string(options.max_body) + " bytes";
    return r;
  }
  if (rc != CURLE_OK) {
    // Prefers curl's detailed error buffer, which may be empty, over the generic text for the
    // code.
    r.error = error[0] != '\0' ? error : curl_easy_strerror(rc);
    return r;
  }
  r.ok = true;
  // In streaming mode this body is empty, since every piece went to the sink.
  r.body = std::move(t.body);
  return r;
}

}  // namespace

Response get(const std::string& url, const Options& options) {
  return perform(url, options, nullptr, nullptr);
}

Response get_stream(const std::string& url, const Options& options, const PieceSink& on_piece,
                    const ConnectedHook& on_connected) {
  return perform(url, options, &on_piece, &on_connected);
}

// On failure, out is left unchanged and *error, if given, holds the CURLUcode.
bool crack_url(const std::string& url, UrlParts& out, int* error) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  auto fail = [error](int code) {
    if (error) *error = code;
    return false;
  };
  if (!u) return fail(CURLUE_OUT_OF_MEMORY);
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, so the explicit check below decides and
  // reports CURLUE_UNSUPPORTED_SCHEME.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(rc);
  auto part = [&u](CURLUPart what, unsigned flags, std::string& value) {
    char* text = nullptr;
    CURLUcode c = curl_url_get(u.get(), what, &text, flags);
    if (c == CURLUE_OK) value = text;
    curl_free(text);
    return c;
  };
  UrlParts p;
  if ((rc = part(CURLUPART_SCHEME, 0, p.scheme)) != CURLUE_OK) return fail(rc);
  if (p.scheme != "http" && p.scheme != "https") return fail(CURLUE_UNSUPPORTED_SCHEME);
  if ((rc = part(CURLUPART_HOST, 0, p.host)) != CURLUE_OK) return fail(rc);
  std::string port;
  // CURLU_DEFAULT_PORT yields 80 or 443 when the URL names no port, so stoul always gets digits
  // here.
  if ((rc = part(CURLUPART_PORT, CURLU_DEFAULT_PORT, port)) != CURLUE_OK) return fail(rc);
  p.port = uint16_t(std::stoul(port));
  if ((rc = part(CURLUPART_PATH, 0, p.path)) != CURLUE_OK) return fail(rc);
  // A URL with no path is given "/".
  if (p.path.empty()) p.path = "/";
  out = std::move(p);
  if (error) *error = CURLUE_OK;
  return true;
}

}  // namespace platform::http
