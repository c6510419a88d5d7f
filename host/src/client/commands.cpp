/*
 * Implements the interface's commands for a remote media server and registers them on one table.
 * Most are coroutines that decode their arguments in order, return the first decoding error, and
 * then use the ClientFacade from shared state to connect, pair, browse or disconnect. A successful
 * connect or pair starts session event forwarding through emitter_of. The web-trust pair of
 * commands stores an origin, pin and token in WebTrust and later sends fetches only to that origin
 * over a pinned client. Browsing goes through fetch_list, which sends one GET on the current
 * connection and converts the body.
 */
#include "client/commands.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zelk/client/client.hpp"
#include "zelk/client/session_forwarding.hpp"
#include "zelk/client/web_trust.hpp"
#include "zelk/core/json/reader.hpp"
#include "zelk/core/logging.hpp"
#include "zelk/core/percent_encoding.hpp"
#include "zelk/client/media.hpp"
#include "zelk/http/server_trust.hpp"
#include "zelk/plugin_runtime/dispatch.hpp"
#include "plugins/store_access.hpp"

namespace zelk::host {
namespace {

using shell::CommandResult;
using shell::Invoke;

// Device name sent during pairing when the caller gives no `deviceName`.
constexpr std::string_view kDefaultDeviceName = "Zelk";

// Built once on first use and shared by every command in this file.
const core::Logger& log() {
  static const core::Logger l = core::logger(core::target("zelk_client_commands"));
  return l;
}

// The lambda captures the handle by value, so the callback stays usable after `app` goes out of
// scope; the emit result is returned to whoever calls it.
client::EmitEvent emitter_of(const shell::AppHandle& app) {
  return [app](std::string_view name, const nlohmann::ordered_json& payload) { return app.emit(name, payload); };
}

// Reads `port` as a 16-bit unsigned value with the core JSON reader; select_server and pair_server
// share it.
std::expected<std::uint16_t, std::string> port_arg(const Invoke& call) {
  return call.arg<std::uint16_t>("port", core::json::reader_for<std::uint16_t>());
}

// ----- session -----

boost::asio::awaitable<CommandResult> cmd_get_session(Invoke call) {
  // Missing ClientFacade state is the only error this command can return.
  auto state = call.state_arg<client::ClientFacade>("state");
  if (!state) co_return std::unexpected(state.error());
  // No server info means no connection: the reply is "disconnected" with `selected` null;
  // otherwise `selected` holds the written server info.
  auto info = (*state)->client->current_server_info();
  nlohmann::ordered_json reply;
  reply["status"] = info ? "connected" : "disconnected";
  reply["selected"] = info ? client::write_server_info(*info) : nlohmann::ordered_json(nullptr);
  co_return reply;
}

// Running event forwarding is stopped before the current server is dropped; the reply is null in
// both the connected and the disconnected case.
boost::asio::awaitable<CommandResult> cmd_disconnect_server(Invoke call) {
  auto state = call.state_arg<client::ClientFacade>("state");
  if (!state) co_return std::unexpected(state.error());
  (*state)->forwarding->abort_running();
  (*state)->client->disconnect_current_server();
  co_return nullptr;
}

boost::asio::awaitable<CommandResult> cmd_list_servers(Invoke call) {
  auto state = call.state_arg<client::ClientFacade>("state");
  if (!state) co_return std::unexpected(state.error());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // Each known server is converted by its own JSON conversion; with no known servers the reply is
  // an empty array, not null.
  for (const auto& server : (*state)->client->list_known_servers()) list.push_back(server);
  co_return list;
}

// All five arguments are decoded before the state is read, so a bad argument is reported even when
// no client is managed.
boost::asio::awaitable<CommandResult> cmd_select_server(Invoke call) {
  auto host = call.arg<std::string>("host", shell::read::string);
  if (!host) co_return std::unexpected(host.error());
  auto port = port_arg(call);
  if (!port) co_return std::unexpected(port.error());
  auto token = call.optional_arg<std::string>("token", shell::read::string);
  if (!token) co_return std::unexpected(token.error());
  auto pin = call.optional_arg<std::string>("certSha256", shell::read::string);
  if (!pin) co_return std::unexpected(pin.error());
  auto use_tls = call.optional_arg<bool>("useTls", shell::read::boolean);
  if (!use_tls) co_return std::unexpected(use_tls.error());
  auto state = call.state_arg<client::ClientFacade>("state");
  if (!state) co_return std::unexpected(state.error());
  const auto& client = (*state)->client;

  // A server on this machine is reached by the fallback; token and pin are not used.
  std::optional<client::ConnectionOptions> options;
  // A host that is_loopback_host accepts goes to connect_with_tls_fallback with only host and
  // port. Any other host gets options built from the optional token, pin and useTls.
  if (!http::is_loopback_host(*host)) options = client::build_connection_options(*token, *pin, *use_tls);
  // Starts as an error only so there is a value to assign; both branches overwrite it.
  client::ClientResult<client::ServerInfo> info = std::unexpected(client::ClientError{});
  if (options) {
    info = co_await client->connect_and_verify(*host, *port, *options);
  } else {
    info = co_await client->connect_with_tls_fallback(*host, *port);
  }
  if (!info) {
    log()->error("select_server failed: {}", info.error().text());
    // A protocol mismatch is returned as the dumped mismatch JSON. Any other failure becomes
    // "Connection failed: " followed by the error text.
    if (info.error().mismatch) co_return std::unexpected(client::protocol_mismatch_json(*info.error().mismatch).dump());
    co_return std::unexpected(fmt::format("Connection failed: {}", info.error().text()));
  }
  auto written = client::write_server_info(*info);
  log()->debug("select_server: connected to {}", written.dump());
  // Forwarding starts only after a successful connect, for the server id that was just returned.
  client::start_session_event_forwarding(emitter_of(call.app()), **state, info->id);
  co_return written;
}

// The pairing exchange over a connection that accepts any certificate: pairing is
// trust on first use, and the pin it returns is what every later connection checks.
boost::asio::awaitable<std::expected<client::PairCompleteResponse, std::string>> pair_over(
    const client::ConnectionManager& connection, std::string code, std::string device_name) {
  http::HttpRequest request;
  request.method = "POST";
  request.url = connection.base_url() + "/api/pair/complete";
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = nlohmann::ordered_json{{"code", std::move(code)}, {"deviceName", std::move(device_name)}}.dump();
  auto answer = co_await connection.client()->async_send(std::move(request));
  // A send failure and a 4xx or 5xx status give fixed messages without the server's detail. Any
  // other status, including 3xx, goes on to parsing.
  if (!answer) co_return std::unexpected(std::string("pairing request failed"));
  if (answer->status >= 400 && answer->status <= 599) co_return std::unexpected(std::string("pairing rejected"));
  auto reply = client::parse_pair_complete_response(answer->body);
  // The parser's own error text is dropped; the caller adds the "Pairing failed: " prefix.
  if (!reply) co_return std::unexpected(std::string("pairing response"));
  co_return std::move(*reply);
}

// Pairs in three steps. It opens a temporary connection with no token, exchanges the code for a
// token and pin over it, then opens the real connection with both and starts forwarding. Any
// step's failure becomes "Pairing failed: " plus that step's text.
boost::asio::awaitable<CommandResult> cmd_pair_server(Invoke call) {
  auto host = call.arg<std::string>("host", shell::read::string);
  if (!host) co_return std::unexpected(host.error());
  auto port = port_arg(call);
  if (!port) co_return std::unexpected(port.error());
  auto code = call.arg<std::string>("code", shell::read::string);
  if (!code) co_return std::unexpected(code.error());
  auto device = call.optional_arg<std::string>("deviceName", shell::read::string);
  if (!device) co_return std::unexpected(device.error());
  auto state = call.state_arg<client::ClientFacade>("state");
  if (!state) co_return std::unexpected(state.error());
  const auto& client = (*state)->client;
  const auto failed = [](std::string_view why) { return std::unexpected(fmt::format("Pairing failed: {}", why)); };

  // A throwaway connection with no token and default TLS options, used only for the pairing
  // exchange.
  auto temporary = client->connect_to_server(*host, *port, client::ConnectionOptions{std::nullopt, client::TlsOptions{}});
  if (!temporary) co_return failed(temporary.error().text());
  auto paired = co_await pair_over(*temporary->connection, std::move(*code),
                                   device->value_or(std::string(kDefaultDeviceName)));
  if (!paired) co_return failed(paired.error());
  // The temporary connection is told to shut down once pairing succeeds but stays held until the
  // verified connection attempt finishes; only then is it released.
  temporary->connection->signal_shutdown(true);

  // Named first: GCC 12 destroys aggregate temporaries of a co_await expression twice.
  client::ConnectionOptions options{paired->token, client::TlsOptions{paired->cert_sha256}};
  auto info = co_await client->connect_and_verify(*host, *port, std::move(options));
  temporary->connection.reset();
  if (!info) co_return failed(info.error().text());
  client::start_session_event_forwarding(emitter_of(call.app()), **state, info->id);
  auto reply = client::write_server_info(*info);
  // Unlike select_server's reply, this one also carries the new pin and token, under the same
  // names select_server takes as arguments.
  reply["certSha256"] = paired->cert_sha256;
  reply["token"] = paired->token;
  co_return reply;
}

// Whether a TCP connection to the server opens within the time limit.
boost::asio::awaitable<CommandResult> cmd_probe_server(Invoke call) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto host = call.arg<std::string>("host", core::json::reader_for<std::string>());
  if (!host) co_return std::unexpected(host.error());
  auto port = call.arg<std::uint16_t>("port", core::json::reader_for<std::uint16_t>());
  if (!port) co_return std::unexpected(port.error());

  // The resolver, socket and timer all run on this coroutine's executor.
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::ip::tcp::resolver resolver(executor);
  boost::asio::ip::tcp::socket socket(executor);
  // The client's limit when the core is up; the same default without it.
  const auto facade = call.app().try_state<client::ClientFacade>();
  const auto limit = facade ? facade->client->timings().probe : client::Timings{}.probe;
  boost::asio::steady_timer timer(executor, limit);
  // The lambda holds references to the resolver, socket, host and port, all of which live in this
  // frame until the race below ends.
  auto attempt = [&]() -> boost::asio::awaitable<bool> {
    auto [resolve_error, endpoints] = co_await resolver.async_resolve(
        *host, std::to_string(*port), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (resolve_error) co_return false;
    auto [connect_error, endpoint] =
        co_await boost::asio::async_connect(socket, endpoints, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !connect_error;
  };
  // Resolve-and-connect races the timer, and the awaitable `||` cancels whichever side has not
  // finished.
  auto outcome = co_await (attempt() || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  // Index 0 means the attempt finished first, and its bool is the answer. A timer win, or a
  // resolve or connect error, answers false. Once the arguments decode, the reply is always a
  // boolean, never an error.
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

// Main thread. Origin and pin both given set the trust; either missing clears it.
CommandResult cmd_set_web_server_trust(const Invoke& call) {
  auto origin = call.optional_arg<std::string>("origin", shell::read::string);
  if (!origin) return std::unexpected(origin.error());
  auto pin = call.optional_arg<std::string>("certSha256", shell::read::string);
  if (!pin) return std::unexpected(pin.error());
  auto token = call.optional_arg<std::string>("token", shell::read::string);
  if (!token) return std::unexpected(token.error());
  auto trust = call.state_arg<client::WebTrust>("webTrust");
  if (!trust) return std::unexpected(trust.error());
  (*trust)->store_web_server_trust(std::move(*origin), std::move(*pin), std::move(*token));
  return nullptr;
}

// ----- local server identity -----

// The id of the media server running in this process as the `zelk-server`
// plugin, passed on as the plugin answers it; {"server_id": null} otherwise.
boost::asio::awaitable<CommandResult> cmd_get_local_server_id(Invoke call) {
  // Every path that does not get an answer from the plugin replies with this same object. No
  // registry, plugin not loaded, a failed dispatch and a PluginPanic therefore look alike to the
  // caller.
  const nlohmann::ordered_json none = {{"server_id", nullptr}};
  // The lookup does not fail on absence, so a missing registry gives the null id rather than an
  // error.
  auto registry = call.app().try_state<plugin_runtime::SharedPluginRegistry>();
  if (!registry) co_return none;
  bool loaded = false;
  {
    // The lock is held only inside this block, long enough to copy the loaded ids.
    auto guard = co_await registry->lock();
    const auto ids = guard->loaded_plugin_ids();
    loaded = std::find(ids.begin(), ids.end(), "zelk-server") != ids.end();
  }
  if (!loaded) co_return none;
  // The registry is not held while the plugin runs: its command may reach the registry itself.
  try {
    auto answer = co_await plugin_runtime::dispatch_registry_command(
        registry, store_access_from_app(call.app()), "zelk-server", "get_local_server_id",
        nlohmann::ordered_json::object());
    // Exceptions other than PluginPanic are not caught here and propagate out of the command.
    if (answer) co_return std::move(*answer);
  } catch (const plugin_runtime::PluginPanic&) {
  }
  co_return none;
}

// ----- web trust fetch -----

const core::Logger& web_trust_log() {
  static const core::Logger l = core::logger("Zelk::web_trust");
  return l;
}

// Formats errors that arise before any response exists: the status text for the given code, a
// colon and the message.
std::string before_response(unsigned status, std::string_view message) {
  return fmt::format("{}: {}", client::status_text(status), message);
}

// Accepts only an object whose values are all strings, keeping the object's order. For example,
// {"Accept":"text/html"} gives one header, while {"X":1} fails on the value 1.
std::expected<http::Headers, std::string> header_map(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return std::unexpected(shell::read::invalid_type(value, "a map"));
  http::Headers headers;
  for (const auto& [name, text] : value.items()) {
    if (!text.is_string()) return std::unexpected(shell::read::invalid_type(text, "a string"));
    headers.emplace_back(name, text.get<std::string>());
  }
  return headers;
}

// The page's fetch through the host, pinned to the stored trust: the target must
// be the trusted origin, and only there does the token go.
boost::asio::awaitable<CommandResult> cmd_web_trust_fetch(Invoke call) {
  // The required url, method and headers and the optional body are decoded in this order before
  // the trust state is read.
  auto url = call.arg<std::string>("url", shell::read::string);
  if (!url) co_return std::unexpected(url.error());
  auto method = call.arg<std::string>("method", shell::read::string);
  if (!method) co_return std::unexpected(method.error());
  auto headers = call.arg<http::Headers>("headers", header_map);
  if (!headers) co_return std::unexpected(headers.error());
  auto body = call.optional_arg<std::string>("body", shell::read::string);
  if (!body) co_return std::unexpected(body.error());
  auto state = call.state_arg<client::WebTrust>("webTrust");
  if (!state) co_return std::unexpected(state.error());
  // A missing body is sent as empty; the log records only its size, not its content.
  const std::string text = body->value_or("");
  web_trust_log()->info("[web-trust] invoke {} {} body_bytes={}", *method, *url, text.size());

  // Checks run in this order and before anything is sent: no trust gives 403, an unparseable url
  // 400, a different origin 403, and no pinned client 502.
  auto trust = (*state)->web_server_trust();
  if (!trust) co_return std::unexpected(before_response(403, "refusing TLS with no pinned certificate"));
  auto origin = client::url_origin(*url);
  if (!origin) co_return std::unexpected(before_response(400, "zelk-pin target is not a url"));
  if (*origin != trust->origin) co_return std::unexpected(before_response(403, "zelk-pin target is not the connected server"));
  auto pinned = (*state)->pinned_client_for_origin(trust->cert_sha256);
  if (!pinned) co_return std::unexpected(before_response(502, pinned.error()));

  // A transport failure maps to 502 with the transport's message. Any HTTP status the server
  // returns passes through in the response.
  auto answer = co_await (*pinned)->async_send(client::build_pinned_request(*trust, *method, *url, *headers, text));
  if (!answer) co_return std::unexpected(before_response(502, answer.error().message));
  // The status is narrowed to 16 bits, and the headers are rebuilt below.
  client::FetchResponse response{static_cast<std::uint16_t>(answer->status), {}, std::move(answer->body)};
  for (auto& [name, value] : answer->headers) {
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Names are compared in lower case, so "Connection" and "TRANSFER-ENCODING" are both dropped.
    // Kept headers are passed on with lower-case names, and both name and value go through
    // utf8_lossy.
    if (lower == "connection" || lower == "transfer-encoding") continue;
    response.headers.emplace_back(client::utf8_lossy(lower), client::utf8_lossy(value));
  }
  // The response is serialised by fetch_response_json and parsed back, so the reply is JSON rather
  // than a string.
  co_return nlohmann::ordered_json::parse(client::fetch_response_json(std::move(response)));
}

// ----- browsing -----

// One GET on the current connection, its body read by `parse`; the status is
// not looked at, so an error status with a readable body passes through.
template <class Parse>
boost::asio::awaitable<CommandResult> fetch_list(Invoke call, std::string path, std::string_view send_failed,
                                                 std::string_view parse_failed, std::string_view outer, Parse parse) {
  auto state = call.state_arg<client::ClientFacade>("state");
  if (!state) co_return std::unexpected(state.error());
  auto connection = (*state)->client->current_connection();
  if (!connection) co_return std::unexpected(connection.error());
  const auto& held = *connection;  // kept for the whole request
  auto answer = co_await held->client()->async_send(held->send_get(held->base_url() + path));
  // The send error's own text is dropped. For example, a failed library fetch replies "Failed to
  // get libraries: Failed to fetch libraries".
  if (!answer) co_return std::unexpected(fmt::format("{}: {}", outer, send_failed));
  auto list = parse(answer->body);
  if (!list) co_return std::unexpected(fmt::format("{}: {}", outer, parse_failed));
  co_return std::move(*list);
}

// Parses the body into libraries and writes each back for the interface. A parse error is passed
// on, but fetch_list replaces its text.
std::expected<nlohmann::ordered_json, std::string> libraries_json(std::string_view body) {
  auto libraries = client::parse_libraries(body);
  if (!libraries) return std::unexpected(libraries.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& library : *libraries) out.push_back(client::write_library(library));
  return out;
}

// Parses the body as a media list and writes it back whole; as with libraries, fetch_list replaces
// a parse error's text.
std::expected<nlohmann::ordered_json, std::string> media_json(std::string_view body) {
  auto media = client::parse_media_list(body);
  if (!media) return std::unexpected(media.error());
  return client::write_media_list(*media);
}

boost::asio::awaitable<CommandResult> cmd_list_libraries(Invoke call) {
  co_return co_await fetch_list(std::move(call), "/api/libraries", "Failed to fetch libraries",
                                "Failed to parse libraries", "Failed to get libraries", libraries_json);
}

// Ids go into the path as one encoded segment, so an id never reaches another path.
boost::asio::awaitable<CommandResult> cmd_list_media(Invoke call) {
  // With an id the path is /api/libraries/<encoded id>/media; without one it is /api/media. Both
  // use the same parse-error text.
  auto library = call.optional_arg<std::string>("libraryId", shell::read::string);
  if (!library) co_return std::unexpected(library.error());
  if (*library) {
    auto path = fmt::format("/api/libraries/{}/media", core::encode_path_segment(**library));
    co_return co_await fetch_list(std::move(call), std::move(path), "Failed to fetch library media",
                                  "Failed to parse media items", "Failed to get media", media_json);
  }
  co_return co_await fetch_list(std::move(call), "/api/media", "Failed to fetch media items",
                                "Failed to parse media items", "Failed to get media", media_json);
}

boost::asio::awaitable<CommandResult> cmd_search_media(Invoke call) {
  auto query = call.arg<std::string>("query", shell::read::string);
  if (!query) co_return std::unexpected(query.error());
  auto path = "/api/search/media?q=" + core::encode_query_value(*query);
  co_return co_await fetch_list(std::move(call), std::move(path), "Failed to search media",
                                "Failed to parse search results", "Search failed", media_json);
}

// Builds a URL without sending any request, so it succeeds whenever a current connection exists.
// For example, base URL B and id 42 give B/api/dash/42/manifest.mpd.
boost::asio::awaitable<CommandResult> cmd_get_stream_url(Invoke call) {
  auto media = call.arg<std::string>("mediaId", shell::read::string);
  if (!media) co_return std::unexpected(media.error());
  auto state = call.state_arg<client::ClientFacade>("state");
  if (!state) co_return std::unexpected(state.error());
  auto connection = (*state)->client->current_connection();
  if (!connection) co_return std::unexpected(connection.error());
  co_return nlohmann::ordered_json{
      {"url", fmt::format("{}/api/dash/{}/manifest.mpd", (*connection)->base_url(), core::encode_path_segment(*media))}};
}

boost::asio::awaitable<CommandResult> cmd_get_prefs(Invoke) {
  co_return nlohmann::ordered_json{{"saved_servers", nlohmann::ordered_json::array()},
                                   {"default_quality", "auto"},
                                   {"enable_downloads", true},
                                   {"max_download_storage_mb", 10240}};
}

boost::asio::awaitable<CommandResult> cmd_set_prefs(Invoke call) {
  auto prefs = call.arg<nlohmann::ordered_json>("prefs", shell::read::value);
  if (!prefs) co_return std::unexpected(prefs.error());
  log()->info("Saving preferences: {} {}", prefs->type_name(), prefs->dump());
  co_return nullptr;
}

}  // namespace

// Every command is registered as asynchronous except set_web_server_trust, which is synchronous,
// matching its main-thread comment.
void add_client_commands(shell::CommandSet& table) {
  table.add_async("list_servers", cmd_list_servers);
  table.add_async("probe_server", cmd_probe_server);
  table.add_async("pair_server", cmd_pair_server);
  table.add_async("select_server", cmd_select_server);
  table.add_async("get_session", cmd_get_session);
  table.add_async("disconnect_server", cmd_disconnect_server);
  table.add_async("list_libraries", cmd_list_libraries);
  table.add_async("list_media", cmd_list_media);
  table.add_async("search_media", cmd_search_media);
  table.add_async("get_stream_url", cmd_get_stream_url);
  table.add_async("get_prefs", cmd_get_prefs);
  table.add_async("set_prefs", cmd_set_prefs);
  table.add_sync("set_web_server_trust", cmd_set_web_server_trust);
  table.add_async("web_trust_fetch", cmd_web_trust_fetch);
  table.add_async("get_local_server_id", cmd_get_local_server_id);
}

}  // namespace zelk::host
