// The route table and the stages that every request passes, in order: the request-signature
// middleware, routing, the path parameter, the query, the body, then the handler.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vantrope/policy-server/server.hpp"

namespace vantrope::policy {

struct Route {
  std::string_view method;   // "GET" rows also answer HEAD
  std::string_view pattern;  // ":id" stands for one path segment
  bool reads_body;           // whether the handler takes a JSON body
  // Reads the query and the body where the route has them, then runs the handler.
  Response (*invoke)(AppState& state, Request& request);
};

class Router {
 public:
  Router(std::shared_ptr<AppState> state, std::vector<Route> routes)
      : state_(std::move(state)), routes_(std::move(routes)) {}

  // What the stages before the body decided: either the final answer, or the route for
  // finish(), once its body is received (at most kBodyLimit bytes) when `body` is set.
  struct Start {
    std::optional<Response> answer;
    const Route* route = nullptr;
    bool body = true;
  };
  Start begin(Request& request) const;
  Response finish(const Route& route, Request& request) const;

  // Every stage at once, for a request whose body is already at hand.
  Response handle(Request& request) const;

  AppState& state() const { return *state_; }

 private:
  Response run(const Route& route, Request& request) const;

  std::shared_ptr<AppState> state_;
  std::vector<Route> routes_;
};

// The embedded server's routes.
Router build_router(std::shared_ptr<AppState> state);
// The embedded server's routes and `more`: a route of `more` with the method and pattern of an
// embedded one takes its place, the others are added.
Router build_router(std::shared_ptr<AppState> state, std::span<const Route> more);

}  // namespace vantrope::policy
