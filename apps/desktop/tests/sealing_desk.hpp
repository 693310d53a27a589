// One sender's desk for the tests of what comes after a seal: the real embedded policy server in
// this process, a device registered with it, a broker state on a data folder of its own, the
// keyring-backed credential store (the test program runs under main_with_secret_service) and the
// seal command with no office converter, so that documents are sealed as the page seals them.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "policy_fixture.hpp"
#include "sealing/seal_document.hpp"
#include "vantrope/policy-server/server.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/testing/temp_dir.hpp"
#include "vantrope/testing/tools.hpp"

namespace vantrope::desktop::testing {

class SealingDesk {
 public:
  explicit SealingDesk(const std::string& name = "vx-sealing-desk") : dir_(name) {
    std::filesystem::create_directories(docs_);
    std::filesystem::create_directories(dir_ / "tmp");
    std::filesystem::create_directories(dir_ / "no-converter");
    device_ = register_device(*client_, server_.base_url(), "sealing device");
    auto state = state_for(server_.base_url(), device_, client_);
    state->data_dir = data_;
    slot_.install(std::move(state));
  }

  // Writes the source into the documents folder and seals it: whole, or the chosen spans of it
  // when there are any. The label is the file name unless given. Any failure throws.
  SealResult seal(const std::string& file_name, ByteView bytes,
                  PolicyReq policy = {true, false, false}, const std::string& label = {},
                  std::vector<Selection> selections = {}) const {
    vantrope::testing::write_bytes(docs_ / file_name, bytes);
    SealArguments args;
    args.path = (docs_ / file_name).string();
    args.policy = policy;
    args.mode = selections.empty() ? "full" : "selective";
    args.label = label.empty() ? file_name : label;
    args.selections = std::move(selections);
    auto sealed = Sealer(slot_, access_, conversion()).seal_document(args);
    if (!sealed.ok()) throw std::runtime_error("seal " + file_name + ": " + sealed.error());
    return *sealed;
  }

  ConversionOptions conversion() const {
    ConversionOptions options;
    options.temp_dir = dir_ / "tmp";
    options.search_path = (dir_ / "no-converter").string();
    return options;
  }

  // A further device of the same server, with a broker state of its own on the same data folder.
  std::unique_ptr<BrokerState> other_device(const std::string& name) const {
    auto state =
        state_for(server_.base_url(), register_device(*client_, server_.base_url(), name), client_);
    state->data_dir = data_;
    return state;
  }

  // Puts `share_b64` in place of the server's share of the document's key; answers the one it
  // held.
  std::string swap_server_share(const std::string& document_id, std::string share_b64) const {
    policy::StoreLock store(server_.state());
    std::optional<std::string>& held = store->documents.at(document_id).k_policy_b64;
    std::string before = held.value_or("");
    held = std::move(share_b64);
    if (!store.save()) throw std::runtime_error("the policy store was not saved");
    return before;
  }

  std::string document_state(const std::string& document_id) const {
    policy::SavedStore store(server_.state());
    const auto found = store->documents.find(document_id);
    return found == store->documents.end() ? "" : found->second.state;
  }
  std::string session_status(const std::string& session_id) const {
    policy::SavedStore store(server_.state());
    const auto found = store->sessions.find(session_id);
    return found == store->sessions.end() ? "" : found->second.status;
  }
  std::size_t leases() const {
    policy::SavedStore store(server_.state());
    return store->leases.size();
  }
  std::string audit() const {
    return vantrope::testing::read_text(server_.state().folder / policy::kAuditFile);
  }

  vantrope::testing::TempDir dir_;
  std::filesystem::path docs_ = dir_ / "docs";
  std::filesystem::path data_ = dir_ / "data";
  EmbeddedServer server_;
  std::shared_ptr<HttpClient> client_ = std::make_shared<HttpClient>();
  RegisteredDevice device_;
  BrokerSlot slot_;
  std::shared_ptr<SecretServiceStore> store_ = std::make_shared<SecretServiceStore>();
  CredentialAccess access_{store_};
};

}  // namespace vantrope::desktop::testing
