// Signed requests to the policy server. Each answers the JSON value of a 2xx answer or exactly
// one error text, which callers mostly pass on to the page unchanged.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "policy_client/http_client.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::desktop {

struct BrokerState;

inline constexpr std::string_view kConnectFailed = "정책 서버 연결 실패: ";
inline constexpr std::string_view kAnswerUnreadable = "응답 파싱 실패: ";
inline constexpr std::string_view kServerError = "정책 서버 오류";
inline constexpr std::string_view kBodyNotJson = "요청 본문을 JSON으로 만들 수 없습니다: ";

using PolicyResult = Result<nlohmann::json>;

// GET base_url + path, signed; `path` begins with "/" and may carry a query.
PolicyResult policy_get(const BrokerState& state, std::string_view path);
// POST base_url + path with the compact JSON of `body` (object keys in ascending order), signed.
PolicyResult policy_post(const BrokerState& state, std::string_view path,
                         const nlohmann::json& body);

// The same on the process's broker state; kNotReady while none is installed, with nothing sent.
PolicyResult policy_get(std::string_view path);
PolicyResult policy_post(std::string_view path, const nlohmann::json& body);

// What an answer means, for the signed requests and the unsigned ones alike: a failure to send
// or to get a status is kConnectFailed + why; a body that is not one JSON value, whatever the
// status, is kAnswerUnreadable + why; a status outside 2xx gives the object's "error" text, or
// kServerError; a 2xx gives the value.
PolicyResult read_policy_answer(const Result<HttpResponse, HttpFailure>& outcome);

}  // namespace vantrope::desktop
