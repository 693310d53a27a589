// The seal command's arguments as the page sends them (the chosen spans, the policy choices and
// the terms of the first invitation), read by key with their defaults, and its answer.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrope/support/json_reader.hpp"

namespace vantrope::desktop {

// One span chosen for a selective seal: byte offsets into the document's analysis text.
struct Selection {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string text;  // must equal the analysis text between start and end at seal time
  std::string atom_type;
  std::string risk;

  bool operator==(const Selection&) const = default;
};

// The sender's policy choices.
struct PolicyReq {
  bool human_view_allowed = false;
  bool native_edit_allowed = false;  // also: the source file travels encrypted in the sidecar
  bool capture_guard = false;

  bool operator==(const PolicyReq&) const = default;
};
// Only human_view_allowed is required.

// The terms of the first invitation. What 0 means for access_hours and max_views is the cloud
// server's; max_devices and code_hours of 0 are sent as 1.
struct ShareReq {
  std::uint32_t access_hours = 0;
  std::uint32_t max_views = 0;
  std::uint32_t max_devices = 1;
  std::uint32_t code_hours = 168;

  bool operator==(const ShareReq&) const = default;
};
// Each may be left out.

// The six arguments of seal_document.
struct SealArguments {
  std::string path;
  std::vector<Selection> selections;
  PolicyReq policy;
  std::optional<std::string> label;
  std::optional<std::string> mode;  // exactly "selective" asks for a selective seal
  std::optional<ShareReq> share;    // none: no invitation is requested

  bool operator==(const SealArguments&) const = default;
};

// Each record in object form (unknown keys ignored, a repeated key refused, the first missing
// required field named) or as an array of its values in field order, whose fields with a
// default may be left off the end. The messages name the field, or "struct Selection",
// "struct PolicyReq", "struct ShareReq" when the value is neither an object nor an array.
json::ReadResult<Selection> selection_from_node(const json::Node& node);
json::ReadResult<PolicyReq> policy_from_node(const json::Node& node);
json::ReadResult<ShareReq> share_from_node(const json::Node& node);

// The arguments object of the command, read by key in the order of its members: `path`,
// `selections` and `policy` are required and may not be null; the other three read null as
// absent.
json::ReadResult<SealArguments> seal_arguments_from_node(const json::Node& node);

// The same from the JSON text of the arguments object.
json::ReadResult<SealArguments> seal_arguments_from_json(std::string_view text);

inline constexpr std::string_view kShareInstruction =
    "Send the single .vxseal file. The recipient opens it with Vantrope and enters the invitation "
    "code.";
inline constexpr std::string_view kLockedState = "LOCKED";

// The answer of a seal; the members are declared in the byte order of their keys, the order in
// which the answer object writes them.
struct SealResult {
  std::uint64_t atom_count = 1;  // 1 for a whole-document seal, else the number of atoms
  std::optional<std::string> conversion_notice_code;
  std::string device_key_store;  // "credential-manager" or "file"
  std::string digest;
  std::string document_id;
  std::optional<std::string> fallback_reason;
  std::string format;
  // gate: always passed with no hits; a seal whose gate finds anything fails instead.
  std::vector<std::uint32_t> groups;
  nlohmann::json invitation;  // the server's answer, {"error": text}, or null
  std::string label;
  std::string package_path;
  std::string render_fidelity;
  std::string seal_mode;
  // share_instruction and state are fixed texts.
  std::vector<std::string> warnings;
};

// The answer object, keys in byte order.
nlohmann::json seal_result_json(const SealResult& result);

}  // namespace vantrope::desktop
