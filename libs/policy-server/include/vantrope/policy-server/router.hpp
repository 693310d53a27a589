// The route table and the stages that every request passes, in order: the request-signature
// middleware, routing, the path parameter, the query, the body, then the handler.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "vantrope/policy-server/server.hpp"

namespace vantrope::policy {

struct Route {
  std::string_view method;   // "GET" rows also answer HEAD
  std::string_view pattern;  // ":id" stands for one path segment
  bool reads_body;           // whether the handler takes a JSON body
  // Reads the query and the body where the route has them, then runs the handler.
  Response (*invoke)(AppState& state, Request& request);
};

// Every route, in the order of registration.
std::span<const Route> route_table();

class Router {
 public:
  explicit Router(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

  // What the stages before the body decided: either the final answer, or the route whose
  // body must now be received (at most kBodyLimit bytes) before finish() is called.
  struct Start {
    std::optional<Response> answer;
    const Route* route = nullptr;
  };
  Start begin(Request& request) const;
  Response finish(const Route& route, Request& request) const;

  // Every stage at once, for a request whose body is already at hand.
  Response handle(Request& request) const;

  AppState& state() const { return *state_; }

 private:
  std::shared_ptr<AppState> state_;
};

Router build_router(std::shared_ptr<AppState> state);

}  // namespace vantrope::policy
