// The answer forms shared by the handlers, and the reading of request headers.
#include "vantrope/policy-server/server.hpp"

namespace vantrope::policy {

// An absent header and one with a refused byte both give nothing; an empty value gives an empty
// view. The view points into `request` and must not outlive it.
std::optional<std::string_view> header_value(const Request& request, std::string_view name) {
  const auto it = request.headers.find(boost::beast::string_view(name.data(), name.size()));
  if (it == request.headers.end()) return std::nullopt;
  const std::string_view value(it->value().data(), it->value().size());
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Tab and bytes 32 to 126 pass; one other byte, such as 127 or either byte of a UTF-8 "é",
    // refuses the whole value.
    if (byte != '\t' && (byte < 32 || byte > 126)) return std::nullopt;
  }
  return value;
}

Response json_answer(const Json& value, unsigned status) {
  Response response;
  response.status = status;
  response.content_type = std::string(kJsonContentType);
  // Invalid UTF-8 in a string is written as U+FFFD; the default handler would throw instead.
  response.body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return response;
}

Response api_error(unsigned status, std::string_view message) {
  Json body = Json::object();
  body["error"] = std::string(message);
  return json_answer(body, status);
}

Response state_answer(std::string_view state) {
  Json body = Json::object();
  body["ok"] = true;
  body["state"] = std::string(state);
  return json_answer(body);
}

// Unlike `api_error`, sends the message bare, as plain text.
Response rejection_answer(const Rejection& rejection) {
  Response response;
  response.status = rejection.status;
  response.content_type = std::string(kPlainTextContentType);
  response.body = rejection.message;
  return response;
}

Response save_failed() { return api_error(500, msg::kSaveFailed); }

}  // namespace vantrope::policy
