/*
 * Stands up a loopback HTTP or HTTPS server that plays a media server for tests, with a WebSocket
 * event channel on the same listener. start picks or makes the certificate, starts the HTTP
 * server, attaches the event socket and, if asked, installs canned JSON routes. The routes come
 * after the listener exists because the info document reports its host, port and certificate
 * fingerprint. Tests then override routes with answer or answer_json, inspect arrivals with
 * requests, requests_to and wait_for_request, and push events with send_event.
 */
#include "zelk/testing/fake_media_server.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zelk::testing {
namespace {

using Json = nlohmann::ordered_json;

// The single media item every default list route returns; its libraryId matches the one library
// that install_defaults lists.
Json default_media() {
  return Json{{"id", "media-1"},
              {"libraryId", "lib-1"},
              {"title", "Sample Film"},
              {"fileName", "sample.mkv"},
              {"fileSize", 1048576},
              {"addedAt", 1700000000},
              {"fileModified", 1700000000},
              {"mediaType", "MOVIE"},
              {"streamUrl", "/api/stream/media-1"},
              {"duration", 5400},
              {"audioTracks", Json::array()}};
}

// Minimal static DASH manifest, served for any path under /api/dash/ that ends in /manifest.mpd.
constexpr std::string_view kManifest =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT1H30M" minBufferTime="PT2S" profiles="urn:mpeg:dash:profile:isoff-on-demand:2011">
  <Period><AdaptationSet mimeType="video/mp4"><Representation id="0" bandwidth="1000000"/></AdaptationSet></Period>
</MPD>
)";

}  // namespace

// A certificate supplied by the caller wins; otherwise tls asks for a freshly made self-signed
// one; with neither, the server speaks plain HTTP. A failure to make the certificate or to bind
// the listener returns the error string and no server.
std::expected<std::unique_ptr<FakeMediaServer>, std::string> FakeMediaServer::start(FakeMediaServerOptions options) {
  std::unique_ptr<FakeMediaServer> server(new FakeMediaServer());
  if (options.certificate) {
    server->certificate_ = std::move(options.certificate);
  } else if (options.tls) {
    auto made = TestCertificate::self_signed();
    if (!made) return std::unexpected("test certificate: " + made.error());
    server->certificate_ = std::move(*made);
  }
  HttpServerOptions http;
  http.address = std::move(options.address);
  http.tls = server->certificate_;
  auto started = LoopbackHttpServer::start(std::move(http));
  if (!started) return std::unexpected(started.error());
  server->http_ = std::move(*started);
  // The event socket is attached to the same HTTP listener, at kEventsPath.
  server->events_ = LoopbackWebSocketServer::attach(*server->http_, std::string(kEventsPath));
  if (options.defaults) server->install_defaults();
  return server;
}

FakeMediaServer::~FakeMediaServer() = default;

void FakeMediaServer::install_defaults() {
  // With TLS, info and the pairing reply both carry the fingerprint; without it, info sends null
  // while the pairing reply sends an empty string.
  const bool tls = certificate_.has_value();
  const Json info{{"id", kServerId},
                  {"name", kServerName},
                  {"version", "0.5.0"},
                  {"host", host()},
                  {"port", port()},
                  {"serverApiProtocol", 5},
                  {"playbackProtocol", 5},
                  {"tls", tls},
                  {"certSha256", tls ? Json(cert_sha256()) : Json(nullptr)}};
  const Json libraries = Json::array({Json{{"id", "lib-1"},
                                           {"name", "Films"},
                                           {"path", "/media/films"},
                                           {"item_count", 1},
                                           {"last_scanned", 1700000000}}});
  const Json media = Json::array({default_media()});
  const Json paired{{"token", kPairingToken}, {"certSha256", tls ? cert_sha256() : std::string()}};

  // Exact routes; a later answer or answer_json call with the same method and path replaces these
  // handlers.
  answer_json("GET", "/health", R"({"status":"ok"})");
  answer_json("GET", "/api/info", info.dump());
  answer_json("GET", "/api/libraries", libraries.dump());
  answer_json("GET", "/api/media", media.dump());
  answer_json("GET", "/api/search/media", media.dump());
  answer_json("POST", "/api/pair/complete", paired.dump());
  // Prefix route for per-library media lists: /api/libraries/lib-1/media, or the same with any
  // other library id, gets the media array, and any other path under the prefix gets 404. The
  // exact /api/libraries route still answers the bare path. media is captured by value, so the
  // handler keeps its own copy.
  http_->route_prefix("GET", "/api/libraries/", [media](const HttpRequest& request) {
    if (!request.path().ends_with("/media")) return HttpResponse::text(404, "not found");
    return HttpResponse::json(media);
  });
  // Every matching manifest path gets the same manifest, whatever media id it names.
  http_->route_prefix("GET", "/api/dash/", [](const HttpRequest& request) {
    if (!request.path().ends_with("/manifest.mpd")) return HttpResponse::text(404, "not found");
    return HttpResponse::text(200, std::string(kManifest), "application/dash+xml");
  });
}

std::string FakeMediaServer::base_url() const { return http_->url(); }

std::string FakeMediaServer::ws_url() const { return events_->url(); }

std::string FakeMediaServer::host() const { return http_->host(); }

std::uint16_t FakeMediaServer::port() const { return http_->port(); }

// Returns an empty string when the server runs without TLS.
std::string FakeMediaServer::cert_sha256() const { return certificate_ ? certificate_->fingerprint_sha256() : ""; }

// The response is stored inside the handler and a copy is returned for each request, so every
// matching request gets the same reply.
void FakeMediaServer::answer(std::string method, std::string path, HttpResponse response) {
  http_->route(std::move(method), std::move(path), [response = std::move(response)](const HttpRequest&) {
    return response;
  });
}

void FakeMediaServer::answer_json(std::string method, std::string path, std::string json_text, unsigned status) {
  answer(std::move(method), std::move(path), HttpResponse::text(status, std::move(json_text), "application/json"));
}

std::vector<HttpRequest> FakeMediaServer::requests() const { return http_->requests(); }

// Matches the path without its query string, so /api/media?x=1 counts as /api/media. The result is
// a snapshot taken at the call.
std::vector<HttpRequest> FakeMediaServer::requests_to(std::string_view method, std::string_view path) const {
  std::vector<HttpRequest> out;
  for (auto& request : http_->requests())
    if (request.method == method && request.path() == path) out.push_back(std::move(request));
  return out;
}

// Requests recorded before the call also satisfy it, so call clear_requests first to wait for a
// fresh one. Returns nullopt once the timeout passes without a match.
std::optional<HttpRequest> FakeMediaServer::wait_for_request(std::string_view method, std::string_view path,
                                                             std::chrono::milliseconds timeout) {
  return http_->wait_for_request(
      [&](const HttpRequest& request) { return request.method == method && request.path() == path; }, timeout);
}

void FakeMediaServer::clear_requests() { http_->clear_requests(); }

// The text goes to the event socket's send_all unchanged; it is not checked as JSON.
void FakeMediaServer::send_event(std::string json_text) { events_->send_all(std::move(json_text)); }

}  // namespace zelk::testing
