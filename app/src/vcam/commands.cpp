// The two commands of the virtual-camera setting; both run on the main thread.
#include "app/vcam/commands.hpp"

#include "app/lib/app.hpp"
#include "app/vcam/vcam.hpp"

namespace app {

Result<commands::JsonText> commands::calls_vcam(const Call&, NoArgs&) {
  return JsonText{vcam::status().json()};
}

Result<commands::JsonText> commands::calls_set_vcam(const Call& call, SetVcamArgs& args) {
  if (auto saved = vcam::save(args.on); !saved) return fail(std::move(saved.error()));
  // The new run applies the setting while it makes its web view's arguments; this one answers
  // only when it cannot restart.
  if (args.restart) (void)call.app.host().restart_program();
  return JsonText{vcam::status().json()};
}

}  // namespace app
