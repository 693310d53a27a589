#include <atomic>

#include "conversion/conversion.hpp"
#include "conversion/office_instance.hpp"
#include "platform/data_folder.hpp"

namespace vantrope::desktop {
namespace {

std::atomic<OfficeInstance*> started_office{nullptr};

}  // namespace

OfficeInstance& process_office() {
  // The data folder's path, without data_dir()'s move of a legacy folder: nothing is made or
  // moved before the first conversion.
  static OfficeInstance office(local_app_folder() / kOfficeFolder);
  started_office = &office;
  return office;
}

void end_process_office() { end_conversions(started_office.load()); }

}  // namespace vantrope::desktop
