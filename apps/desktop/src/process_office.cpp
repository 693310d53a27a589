#include <atomic>

#include "office_instance.hpp"
#include "platform/data_folder.hpp"

namespace vantrope::desktop {
namespace {

std::atomic<OfficeInstance*> started_office{nullptr};

}  // namespace

OfficeInstance& process_office() {
  // Made on first use, when the data folder is known.
  static OfficeInstance office(data_dir() / "office");
  started_office = &office;
  return office;
}

void end_process_office() {
  if (OfficeInstance* office = started_office.load()) office->end();
}

}  // namespace vantrope::desktop
