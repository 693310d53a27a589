// The views still open when the process ends. Each one's server session is closed as the view's
// own close closes it: left open, it would make the document refuse every device's lease until
// this device's program starts again. The closes run at once, each on a thread of its own, and
// are waited for within a bound; the process then ends and abandons those still under way.
#pragma once

#include <chrono>
#include <memory>

#include "broker/broker_state.hpp"
#include "platform/credential_store.hpp"
#include "viewer/human_view.hpp"
#include "viewer/secure_view.hpp"
#include "viewer/view_sessions.hpp"

namespace vantrope::desktop {

// A secure view is taken out of `views`, reports its counters and leaves active-sessions.json;
// so does one closed earlier whose report the server did not take. One whose close does not
// finish, or is not taken, stays listed for the next start. A human view listed in the
// state's native views gets an empty close and one attempt to remove its copy, which also ends
// its clipboard guard. Answers whether every close finished within `bound`. A close still under
// way after the bound keeps using `slot`, which must outlive it: the process's own does.
bool close_views_at_exit(const BrokerSlot& slot, CredentialAccess credentials,
                         ViewSessionRegistry& views, std::chrono::milliseconds bound);

// The same with the viewers that make the closes, shared with them so that a close outlasting
// the bound still has its viewer; `secure` takes the views out of its registry.
bool close_views_at_exit(const BrokerSlot& slot, std::shared_ptr<const SecureViewer> secure,
                         std::shared_ptr<const HumanViewer> human, std::chrono::milliseconds bound);

// On the process's broker state, credential store and view registry.
bool close_views_at_exit(std::chrono::milliseconds bound);

}  // namespace vantrope::desktop
