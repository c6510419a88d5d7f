/*
 * Registers the "auth-session" plugin with one asynchronous command, `start`, which validates its
 * three arguments in turn and then answers with an error.
 */
#include "auth_session/plugin.hpp"

#include <string>

#include <boost/asio/awaitable.hpp>

namespace zelk::host {
namespace {

boost::asio::awaitable<shell::CommandResult> cmd_start(shell::Invoke call) {
  // Decoded in this order so that the first bad argument is the one reported.
  auto auth_url = call.arg<std::string>("authUrl", shell::read::string);
  if (!auth_url) co_return std::unexpected(auth_url.error());
  auto callback_scheme = call.arg<std::string>("callbackUrlScheme", shell::read::string);
  if (!callback_scheme) co_return std::unexpected(callback_scheme.error());
  auto ephemeral = call.optional_arg<bool>("ephemeral", shell::read::boolean);
  if (!ephemeral) co_return std::unexpected(ephemeral.error());
  // Every call whose arguments all decode ends here, so a well-formed request gets
  // kAuthSessionUnavailable as its error.
  co_return std::unexpected(std::string(kAuthSessionUnavailable));
}

}  // namespace

shell::Plugin build_auth_session_plugin() {
  shell::CommandSet commands;
  commands.add_async("start", cmd_start);
  return shell::PluginBuilder("auth-session").commands(std::move(commands)).build();
}

}  // namespace zelk::host
