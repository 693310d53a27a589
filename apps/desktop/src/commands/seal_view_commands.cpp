// The seal and the views: seal_document and open_secure_view, with the secure view's search and
// close and the sealed view.
#include <memory>

#include "commands/command_table.hpp"
#include "sealing/seal_document.hpp"
#include "viewer/sealed_view.hpp"
#include "viewer/secure_view.hpp"

namespace vantrope::desktop {

// The handlers outlive this call, so they share the sealer and the viewer through shared pointers,
// while the slot is captured as a plain pointer and must outlive the table. Both the slot and
// view_sessions are dereferenced here, so they have to be set before registration.
void add_seal_view_commands(CommandTable& table) {
  const CommandContext& context = table.context();
  BrokerSlot* slot = context.slot;
  auto sealer = std::make_shared<Sealer>(*slot, context.credentials, context.conversion);
  auto viewer = std::make_shared<SecureViewer>(*slot, context.credentials, *context.view_sessions);

  table.add("seal_document",
            [sealer](const CommandArguments& a, const CallingWindow*) -> Result<nlohmann::json> {
              SealArguments args;
              // Every argument is read into a local first, and the first one that fails ends the
              // command before the sealer is touched. The order of these lines therefore decides
              // which error a call with several bad arguments gets.
              VX_TRY_ASSIGN(path, a.text("path"));
              VX_TRY_ASSIGN(selections, a.selections("selections"));
              VX_TRY_ASSIGN(policy, a.policy("policy"));
              VX_TRY_ASSIGN(label, a.optional_text("label"));
              VX_TRY_ASSIGN(mode, a.optional_text("mode"));
              VX_TRY_ASSIGN(share, a.optional_share("share"));
              args.path = std::move(path);
              args.selections = std::move(selections);
              args.policy = policy;
              args.label = std::move(label);
              args.mode = std::move(mode);
              args.share = share;
              VX_TRY_ASSIGN(result, sealer->seal_document(args));
              return seal_result_json(result);
            });

  table.add(
      "open_secure_view",
      [viewer](const CommandArguments& a, const CallingWindow* window) -> Result<nlohmann::json> {
        VX_TRY_ASSIGN(document_id, a.text("document_id"));
        return viewer->open_secure_view(document_id, window);
      });

  // A view exists only under an installed state, but the not-ready rule holds for both all the
  // same, so that the page sees one text for one situation.
  table.add(
      "search_secure_view",
      [viewer, slot](const CommandArguments& a, const CallingWindow*) -> Result<nlohmann::json> {
        VX_TRY_ASSIGN(view_token, a.text("view_token"));
        VX_TRY_ASSIGN(query, a.text("query"));
        // Only the error of get() matters here; the state itself is dropped. It comes after the
        // arguments, so a malformed call gets its argument error even while no state is installed.
        VX_TRY(slot->get());
        return viewer->search_secure_view(view_token, query);
      });

  table.add("close_secure_view",
            [viewer, slot](const CommandArguments& a,
                           const CallingWindow* window) -> Result<nlohmann::json> {
              VX_TRY_ASSIGN(view_token, a.text("view_token"));
              VX_TRY(slot->get());
              // The window goes along with the token, as it does on opening; the search passes
              // only the token and the query.
              return viewer->close_secure_view(view_token, window);
            });

  table.add("view_sealed",
            [slot](const CommandArguments& a, const CallingWindow*) -> Result<nlohmann::json> {
              VX_TRY_ASSIGN(document_id, a.text("document_id"));
              return view_sealed(*slot, document_id);
            });
}

}  // namespace vantrope::desktop
