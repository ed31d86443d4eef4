/*
 * Spawns a child with the five settings below forced, whatever the caller's `spec` held for them.
 */
#include "child-rpc/launch.h"

namespace dovek_child_rpc {

std::expected<std::unique_ptr<dovek_process::Child>, dovek_fs::io::IoError> launch(dovek_process::Spec spec) {
  spec.in = dovek_process::Stream::Pipe;
  spec.out = dovek_process::Stream::Pipe;
  spec.err = dovek_process::Stream::Pipe;
  // `KillGroup` then ends the child's group, not the launcher's.
  spec.own_process_group = true;
  spec.on_drop = dovek_process::OnDrop::KillGroup;
  return dovek_process::spawn(spec);
}

}  // namespace dovek_child_rpc
