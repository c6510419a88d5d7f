#pragma once
// The one media server the native player trusts, and the HTTP clients ("agents") its own
// requests go out on.
//
// The interface names the server (origin, optionally the SHA-256 pin of its certificate and a
// bearer token); every request the player makes itself (range reads, the host's server calls)
// takes its agent from `agent_for_url` and its bearer token from `authorize_request`:
//
//   auto request = trust.trusted_get(url);   // agent chosen, token added where it may go
//   if (request) auto answer = request->agent->send(request->request);
//
// Agents: plain http and loopback hosts use the accept-any agent; other https URLs the pinned
// agent while a pin is stored (whatever their host), else the web-PKI agent. The token goes only
// to the trusted origin, and only where it cannot travel in clear: over https (to a non-loopback
// host that means a pin or the web PKI) or to a loopback host. Requests with it never follow a
// redirect (the client's rule). Neither the token nor the pin reaches a log line.
//
// Threads: every member may be called from any thread. The slot and each agent have their own
// lock; locks are held only to copy or replace, never two together, never across a request.
// One `ServerTrustSlot` serves the whole player; the plugin owns it and hands it to the engine
// side and the host side.

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "zelk/http/http_client.hpp"
#include "zelk/native_player_edge/error.hpp"

namespace zelk::native_player_edge {

// What "native_player_set_server_trust" stores. Absent and present-but-empty differ: an empty
// pin is a pin that matches no certificate.
struct ServerTrustSetting {
  std::string origin;
  std::optional<std::string> cert_sha256;  // a secret of sorts: never logged
  std::optional<std::string> token;        // a secret: never logged
  bool operator==(const ServerTrustSetting&) const = default;
};

struct UrlOrigin {
  std::string scheme;     // as written
  std::string authority;  // as written, port included when written
  bool operator==(const UrlOrigin&) const = default;
};

// (scheme, authority) of a URL: the text before the first "://", and after it up to the first
// "/", "?" or "#". None without "://", or when either part is empty.
[[nodiscard]] std::optional<UrlOrigin> url_origin(std::string_view url);

// The time limits of every agent and of the trusted requests.
struct ServerTrustTimings {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds total{30000};
  std::chrono::milliseconds seek_post{330000};  // the seek notify waits for the server to seek
};

// A request ready to send on its agent.
struct TrustedRequest {
  std::shared_ptr<http::HttpClient> agent;
  http::HttpRequest request;
};

class ServerTrustSlot {
 public:
  explicit ServerTrustSlot(ServerTrustTimings timings = {});
  ~ServerTrustSlot();
  ServerTrustSlot(const ServerTrustSlot&) = delete;
  ServerTrustSlot& operator=(const ServerTrustSlot&) = delete;

  // Replaces the setting; logs "[native-player] server trust set: origin={} pinned={}
  // authenticated={}" unless it equals the stored one. A cached pinned agent is kept: it is
  // reused only for the same pin.
  void set_server_trust(std::string origin, std::optional<std::string> cert_sha256, std::optional<std::string> token);
  // Empties the setting, then the pinned agent. The other agents stay.
  void clear_server_trust();
  [[nodiscard]] std::optional<ServerTrustSetting> read_server_trust() const;

  // The shared agent for `url`; fails with the host error "failed to build HTTP client: {}".
  [[nodiscard]] std::expected<std::shared_ptr<http::HttpClient>, NativePlayerError> agent_for_url(
      std::string_view url);
  // `request` with the bearer token set when `url` is on the trusted origin (scheme and
  // authority equal ignoring ASCII case) and the token may go there; else unchanged.
  [[nodiscard]] http::HttpRequest authorize_request(http::HttpRequest request, std::string_view url) const;

  // GET / POST (total limit 30 s) and the seek notify POST (330 s) for `url`, authorised.
  [[nodiscard]] std::expected<TrustedRequest, NativePlayerError> trusted_get(std::string url);
  [[nodiscard]] std::expected<TrustedRequest, NativePlayerError> trusted_post(std::string url);
  [[nodiscard]] std::expected<TrustedRequest, NativePlayerError> trusted_seek_post(std::string url);

 private:
  struct AgentCell {
    mutable std::shared_mutex mutex;
    std::string pin;  // the pinned cell only
    std::shared_ptr<http::HttpClient> agent;
  };
  std::expected<std::shared_ptr<http::HttpClient>, NativePlayerError> shared_agent(AgentCell& cell,
                                                                                    http::ServerTrust trust);
  std::expected<std::shared_ptr<http::HttpClient>, NativePlayerError> pinned_agent(const std::string& pin);
  std::expected<TrustedRequest, NativePlayerError> trusted(std::string method, std::string url,
                                                           std::chrono::milliseconds timeout);

  // Set once at construction.
  const ServerTrustTimings timings_;

  // Guarded by `slot_mutex_`; never held with an agent cell's lock.
  mutable std::shared_mutex slot_mutex_;
  std::optional<ServerTrustSetting> slot_;

  // Each guarded by its own lock.
  AgentCell accept_any_;
  AgentCell web_pki_;
  AgentCell pinned_;
};

}  // namespace zelk::native_player_edge
