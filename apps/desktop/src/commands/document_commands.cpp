// The rows of the document commands: state changes and records at the policy server, the
// document list, integrity and tamper, analysis, term search and the samples.
#include "commands/command_table.hpp"
#include "commands/custom_term_search.hpp"
#include "commands/document_analysis.hpp"
#include "commands/document_list.hpp"
#include "commands/document_state_commands.hpp"
#include "commands/integrity_commands.hpp"
#include "commands/sample_documents.hpp"

namespace vantrope::desktop {
namespace {

using SlotBody = Result<nlohmann::json> (*)(const BrokerSlot&, const CommandArguments&);

CommandBody on_slot(const BrokerSlot& slot, SlotBody body) {
  return [&slot, body](const CommandArguments& args, const CallingWindow*) {
    return body(slot, args);
  };
}

}  // namespace

void add_document_commands(CommandTable& table) {
  const BrokerSlot& slot = *table.context().slot;
  table.add("lock_document", on_slot(slot, lock_document));
  table.add("unlock_document", on_slot(slot, unlock_document));
  table.add("revoke_document", on_slot(slot, revoke_document));
  table.add("destroy_policy_key", on_slot(slot, destroy_policy_key));
  table.add("get_receipts", on_slot(slot, get_receipts));
  table.add("get_audit", on_slot(slot, get_audit));
  table.add("list_documents", on_slot(slot, list_documents));
  table.add("verify_integrity", on_slot(slot, verify_integrity));
  table.add("simulate_tamper", on_slot(slot, simulate_tamper));
  table.add("create_sample", [&slot](const CommandArguments& args, const CallingWindow*) {
    return create_sample(slot, args);
  });
  // The wizard analyses each document it is given, picked or the sample, before the terms are
  // set: the LibreOffice that the seal of an Office document needs starts meanwhile.
  table.add("analyze_document", [conversion = table.context().conversion](
                                    const CommandArguments& args, const CallingWindow*) {
    auto answer = analyze_document(args);
    if (answer.ok()) warm_converter((*answer)["format"].get<std::string>(), conversion);
    return answer;
  });
  table.add("find_custom_candidates", [](const CommandArguments& args, const CallingWindow*) {
    return find_custom_candidates(args);
  });
}

}  // namespace vantrope::desktop
