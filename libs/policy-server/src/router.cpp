/*
 * Takes a request from its first checks to its handler. Router::begin verifies the caller, finds
 * the route, checks the method, decodes the id and settles whether a body is wanted;
 * Router::finish then runs the second signature check, where access is configured, and invokes the
 * route. Router::handle does both for a request whose body is already in memory. The wrappers in
 * the route table parse input and write due document changes before the handler runs inside
 * answer_durably.
 */
#include "vantrope/policy-server/router.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "handlers.hpp"
#include "vantrope/policy-server/access.hpp"
#include "vantrope/policy-server/auth.hpp"
#include "vantrope/policy-server/text_bounds.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/support/utf8.hpp"

namespace vantrope::policy {
namespace {

// The handler gets a const request because answer_durably may call it again, when something it
// read was undone before reaching disk. It must therefore give a fresh answer on each call.
template <Response (*Handler)(AppState&, const Request&)>
Response no_body(AppState& state, Request& request) {
  return answer_durably(state, [&] { return Handler(state, request); });
}

// The body is parsed once, outside answer_durably, so a repeated handler call reuses the parsed
// value. Parse can be replaced, as the search route does with parse_search_body.
template <class Body, Response (*Handler)(AppState&, const Request&, const Body&),
          BodyResult<Body> (*Parse)(std::string_view) = &parse_body<Body>>
Response json_body(AppState& state, Request& request) {
  auto body = Parse(request.body);
  if (!body.ok()) return rejection_answer(body.error());
  return answer_durably(state, [&] { return Handler(state, request, body.value()); });
}

// Routes that come to a document: what time has made due in it is written first, outside the
// handler's answer (touch_document), once the body has been read.
void touch_path_document(AppState& state, const Request& request) {
  touch_document(state, request.id);
}
void touch_every_document(AppState& state, const Request&) { touch_document(state, std::nullopt); }
void touch_opened_lease(AppState& state, const Request&, const OpenSessionReq& body) {
  touch_lease_document(state, body.lease_id);
}
void touch_leased_document(AppState& state, const Request& request, const LeaseReq&) {
  touch_document(state, request.id);
}

// Touch runs once, before answer_durably, so it is not repeated if the handler is.
template <Response (*Handler)(AppState&, const Request&), void (*Touch)(AppState&, const Request&)>
Response touching(AppState& state, Request& request) {
  Touch(state, request);
  return no_body<Handler>(state, request);
}

// A body that does not parse is refused before Touch, so a malformed request changes no document.
template <class Body, Response (*Handler)(AppState&, const Request&, const Body&),
          void (*Touch)(AppState&, const Request&, const Body&)>
Response touching_body(AppState& state, Request& request) {
  auto body = parse_body<Body>(request.body);
  if (!body.ok()) return rejection_answer(body.error());
  Touch(state, request, body.value());
  return answer_durably(state, [&] { return Handler(state, request, body.value()); });
}

// An opening files its session under the id of the path, which each of its audit lines names:
// a longer id is refused as a path parameter that cannot be read, before the body is read.
Response open_session_route(AppState& state, Request& request) {
  // Counts Unicode characters, not bytes, and an id of exactly kSessionIdChars passes.
  // Router::begin has already refused ids that are not valid UTF-8.
  if (utf8::scalar_count(request.id) > bounds::kSessionIdChars)
    return rejection_answer({400, "Invalid path parameter `id`: a session id of more than " +
                                      std::to_string(bounds::kSessionIdChars) + " characters"});
  return touching_body<OpenSessionReq, handle_open_session, touch_opened_lease>(state, request);
}

Response audit_route(AppState& state, Request& request) {
  // A missing query is read as an empty one, so read_audit_query alone decides what that means.
  auto query = read_audit_query(request.query.value_or(std::string()));
  if (!query.ok()) return rejection_answer(query.error());
  return answer_durably(state, [&] { return handle_audit(state, request, query.value()); });
}

// The flag in each row is reads_body. It must be true where the wrapper parses a body: with false,
// begin may return before the content type check and mark the body as not wanted.
constexpr std::array kRoutes{
    Route{"GET", "/v1/health", false, &no_body<handle_health>},
    Route{"POST", "/v1/devices/register", true,
          &json_body<RegisterDeviceReq, handle_register_device>},
    Route{"GET", "/v1/documents", false, &touching<handle_list_documents, touch_every_document>},
    Route{"POST", "/v1/documents/register", true,
          &json_body<RegisterDocReq, handle_register_document>},
    Route{"GET", "/v1/documents/:id", false, &touching<handle_get_document, touch_path_document>},
    Route{"POST", "/v1/documents/:id/leases", true,
          &touching_body<LeaseReq, handle_issue_lease, touch_leased_document>},
    Route{"POST", "/v1/documents/:id/lock", false, &no_body<handle_lock>},
    Route{"POST", "/v1/documents/:id/unlock", false, &no_body<handle_unlock>},
    Route{"POST", "/v1/documents/:id/revoke", false, &no_body<handle_revoke>},
    Route{"POST", "/v1/documents/:id/destroy-key", true,
          &json_body<DestroyReq, handle_destroy_key>},
    Route{"POST", "/v1/documents/:id/report-tamper", true,
          &json_body<TamperReq, handle_report_tamper>},
    Route{"GET", "/v1/documents/:id/receipts", false, &no_body<handle_list_receipts>},
    Route{"POST", "/v1/sessions/:id/open", true, &open_session_route},
    Route{"POST", "/v1/sessions/:id/close", false, &no_body<handle_close_session>},
    Route{"POST", "/v1/sessions/:id/checkpoints", true,
          &json_body<CheckpointReq, handle_checkpoint>},
    Route{"POST", "/v1/sessions/:id/search", true,
          &json_body<SearchAuditReq, handle_search, parse_search_body>},
    Route{"POST", "/v1/sessions/:id/complete", true, &json_body<CompleteReq, handle_complete>},
    Route{"GET", "/v1/audit", false, &audit_route},
    Route{"GET", "/v1/org", false, &no_body<handle_org>},
};

// "/v1/org" gives "v1" and "org", while "/v1/org/" gives a third, empty part and so does not match
// that route. A path without a leading slash gives no parts. The parts are views into the
// argument, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.empty() || path.front() != '/') return parts;
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

struct Match {
  const Route* route = nullptr;
  std::string_view raw_id;
  std::vector<bool> literal;  // per segment: matched by a literal, which beats ":id"
};

// The route whose pattern matches the path, literal segments taking precedence over ":id"
// from the left, as in /v1/documents/register against /v1/documents/:id.
Match match_path(std::span<const Route> routes, std::string_view path) {
  Match best;
  const auto segments = split_path(path);
  if (segments.empty()) return best;
  for (const Route& route : routes) {
    const auto pattern = split_path(route.pattern);
    if (pattern.size() != segments.size()) continue;
    Match candidate{&route, {}, {}};
    bool ok = true;
    for (std::size_t i = 0; i < pattern.size() && ok; ++i) {
      if (pattern[i] == ":id") {
        // An empty segment never stands for an id, so "/v1/documents/" finds no route.
        ok = !segments[i].empty();
        candidate.raw_id = segments[i];
        candidate.literal.push_back(false);
      } else {
        ok = pattern[i] == segments[i];
        candidate.literal.push_back(true);
      }
    }
    // Vectors compare from the left with true above false: for "/v1/documents/register" the
    // literal pattern scores {1,1,1} and ":id" scores {1,1,0}. On a tie the earlier route stays.
    // The method is not considered, so a GET on that path selects the POST route and begin answers
    // 405.
    if (ok && (best.route == nullptr || candidate.literal > best.literal)) best = candidate;
  }
  return best;
}

Response empty_answer(unsigned status) {
  Response response;
  response.status = status;
  return response;
}

}  // namespace

Router::Start Router::begin(Request& request) const {
  // Verification comes before routing, so a refused caller gets the same kind of answer whether or
  // not the path exists.
  auto refused = state_->access ? state_->access->verify_request(*state_, request)
                                : verify_request_signature(*state_, request);
  if (refused) return {std::move(refused)};

  const Match match = match_path(routes_, request.path);
  if (match.route == nullptr) return {empty_answer(404)};
  const Route& route = *match.route;
  const bool head_of_get = request.method == "HEAD" && route.method == "GET";
  if (request.method != route.method && !head_of_get) {
    Response refused = empty_answer(405);
    refused.headers.emplace_back("Allow", route.method == "GET" ? "GET, HEAD" : "POST");
    return {std::move(refused)};
  }

  // Decoding follows the split, so an escaped "%2F" becomes a slash inside the id and not a
  // segment boundary. Routes without ":id" leave request.id untouched.
  if (!match.raw_id.empty()) {
    request.id = percent_decode(match.raw_id);
    if (!utf8::is_valid(request.id))
      return {rejection_answer(
          {400, "Invalid path parameter `id`: its percent-escapes do not decode to UTF-8"})};
  }

  // With access configured, the body of any POST is wanted, even for a route such as lock that
  // ignores it, because verify_signature runs in Router::run after the body has arrived.
  const bool signed_body = state_->access && request.method == "POST";
  if (!route.reads_body && !signed_body) return {std::nullopt, &route, false};
  // The content type is judged before a byte of the body is received.
  if (auto refused = check_json_content_type(header_value(request, "content-type")))
    return {rejection_answer(*refused)};
  return {std::nullopt, &route};
}

Response Router::finish(const Route& route, Request& request) const { return run(route, request); }

// Without access there is nothing left to verify here: begin has already called
// verify_request_signature.
Response Router::run(const Route& route, Request& request) const {
  if (state_->access) {
    if (auto refused = state_->access->verify_signature(*state_, request))
      return std::move(*refused);
  }
  return route.invoke(*state_, request);
}

// The size limit applies only where begin wants a body, and a body of exactly kBodyLimit bytes is
// accepted.
Response Router::handle(Request& request) const {
  Start start = begin(request);
  if (start.answer) return std::move(*start.answer);
  if (start.body && request.body.size() > kBodyLimit) return rejection_answer(body_too_large());
  return finish(*start.route, request);
}

Router build_router(std::shared_ptr<AppState> state) {
  return Router(std::move(state), std::vector<Route>(kRoutes.begin(), kRoutes.end()));
}

// A route with the same method and pattern replaces the built-in one in place, keeping its
// position for ties in match_path; others are appended.
Router build_router(std::shared_ptr<AppState> state, std::span<const Route> more) {
  std::vector<Route> routes(kRoutes.begin(), kRoutes.end());
  for (const Route& route : more) {
    const auto same = std::find_if(routes.begin(), routes.end(), [&](const Route& r) {
      return r.method == route.method && r.pattern == route.pattern;
    });
    if (same != routes.end())
      *same = route;
    else
      routes.push_back(route);
  }
  return Router(std::move(state), std::move(routes));
}

}  // namespace vantrope::policy
