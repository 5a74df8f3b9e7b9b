/*
 * Reads text arguments from a command's JSON and answers its reply, with failures travelling as
 * plain strings that argument_error words and answer_done passes to reject.
 */
#include "shell/desktop/arguments.h"

namespace veltrani::shell {

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  if (key.empty()) return "invalid arguments for command " + std::string(command) + ": " + std::string(reason);
  return "invalid argument `" + std::string(key) + "` for command " + std::string(command) + ": " + std::string(reason);
}

std::expected<std::optional<std::string>, std::string> text_argument(std::string_view command, const core::Json& args,
                                                                     std::string_view key, bool optional) {
  auto it = args.find(std::string(key));
  // Null counts as absent just for an optional argument; for a required one it goes on to the type
  // check and is refused there as not a string.
  if (it == args.end() || (optional && it->is_null())) {
    if (optional) return std::nullopt;
    return std::unexpected(argument_error(command, key, core::json::missing_field(key)));
  }
  if (!it->is_string()) return std::unexpected(argument_error(command, key, core::json::invalid_type(*it, "a string")));
  // A required argument that succeeds therefore holds a text, so its caller may dereference the
  // inner optional unchecked.
  return it->get<std::string>();
}

void answer_done(webview::Reply& reply, const std::expected<void, std::string>& result) {
  if (result) reply.resolve("null");
  else reply.reject(result.error());
}

}  // namespace veltrani::shell
