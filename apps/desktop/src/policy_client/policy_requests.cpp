/*
 * Sends signed GET and POST requests to the policy server and turns what comes back into one JSON
 * value or one error text. The public overloads lead into send_signed, which serialises the body
 * once, signs those bytes, picks the headers for the local or the cloud form, and passes the
 * client's outcome to read_policy_answer. The overloads without a state first fetch the process's
 * broker state and return its error when that fails.
 */
#include "policy_client/policy_requests.hpp"

#include "broker/broker_state.hpp"
#include "policy_client/request_signing.hpp"

namespace vantrope::desktop {

namespace {

// nlohmann::json keeps object members sorted by key, so dump() already writes them in ascending
// byte order; strict UTF-8, since the cloud signature covers these very bytes.
Result<std::string> body_bytes(const nlohmann::json& body) {
  try {
    // With its default error handler dump() throws on a string that is not valid UTF-8; the catch
    // turns that into an error text, and nothing is sent.
    return body.dump();
  } catch (const nlohmann::json::exception& e) {
    return err(std::string(kBodyNotJson) + e.what());
  }
}

PolicyResult send_signed(const BrokerState& state, std::string_view method, std::string_view path,
                         const nlohmann::json* body) {
  // Read for the local server too, and before signing: sign_request signs an unreadable id as
  // empty, whereas this ends the request with the error.
  VX_TRY_ASSIGN(workspace_id, current_workspace_id(state));
  std::string bytes;
  if (body != nullptr) {
    VX_TRY_ASSIGN(text, body_bytes(*body));
    bytes = std::move(text);
  }
  // Signs the very bytes that are moved into the request below, so they must not change in
  // between. A GET signs an empty body.
  const RequestCredentials credentials = sign_request(state, method, path, as_bytes(bytes));

  HttpRequest request;
  request.method = std::string(method);
  request.url = state.base_url + std::string(path);
  HttpHeaders& headers = request.headers;
  headers.emplace_back("x-device-id", state.device_id);
  headers.emplace_back("x-device-ts", credentials.ts);
  headers.emplace_back("x-device-sig", credentials.signature);
  if (body != nullptr) headers.emplace_back("content-type", "application/json");
  // The same test as in sign_request, so the headers fit the text that was signed: only the cloud
  // form covers the workspace and the nonce.
  if (is_local_base_url(state.base_url)) {
    headers.emplace_back("x-device-secret", state.device_secret);
  } else {
    headers.emplace_back("x-organization-id", std::move(workspace_id));
    headers.emplace_back("x-request-nonce", credentials.nonce);
  }
  request.body = std::move(bytes);

  if (!state.http_client) return err(std::string(kConnectFailed) + "no HTTP client");
  return read_policy_answer(state.http_client->send(request));
}

}  // namespace

PolicyResult read_policy_answer(const Result<HttpResponse, HttpFailure>& outcome) {
  if (!outcome.ok()) {
    const HttpFailure& failure = outcome.error();
    return err(std::string(failure.answered ? kAnswerUnreadable : kConnectFailed) +
               failure.description);
  }
  const HttpResponse& response = *outcome;
  // The user reads the cause: the status and what came, not the JSON reader's own message.
  const std::string status = "HTTP " + std::to_string(response.status);
  if (response.body.empty())
    return err(std::string(kAnswerUnreadable) + "empty answer (" + status + ")");
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value. Parsing
  // precedes the status check: a 502 with an HTML page is reported as not JSON, with its status
  // and size, instead of as kServerError.
  nlohmann::json value = nlohmann::json::parse(response.body, nullptr, false);
  if (value.is_discarded()) {
    return err(std::string(kAnswerUnreadable) + "the answer (" + status + ", " +
               std::to_string(response.body.size()) + " bytes) is not JSON");
  }
  if (response.status >= 200 && response.status <= 299) return value;
  if (value.is_object()) {
    const auto it = value.find("error");
    if (it != value.end() && it->is_string()) return err(it->get<std::string>());
  }
  return err(std::string(kServerError));
}

PolicyResult policy_get(const BrokerState& state, std::string_view path) {
  return send_signed(state, "GET", path, nullptr);
}

PolicyResult policy_post(const BrokerState& state, std::string_view path,
                         const nlohmann::json& body) {
  return send_signed(state, "POST", path, &body);
}

PolicyResult policy_get(std::string_view path) {
  VX_TRY_ASSIGN(state, broker_state());
  return policy_get(*state, path);
}

PolicyResult policy_post(std::string_view path, const nlohmann::json& body) {
  VX_TRY_ASSIGN(state, broker_state());
  return policy_post(*state, path, body);
}

}  // namespace vantrope::desktop
