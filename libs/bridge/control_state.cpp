/*
 * Numbers control requests from one counter shared by all kinds, starting at 1.
 */
#include "bridge/control_state.h"

#include "bridge/control.h"

namespace veltrani::bridge {

std::string ControlState::next_request_id(std::string_view kind) {
  ++request_counter;
  return control::request_id(kind, request_counter);
}

}  // namespace veltrani::bridge
