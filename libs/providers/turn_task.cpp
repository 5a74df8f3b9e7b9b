/*
 * Starts a turn's task from a handler posted to its executor; the lambda is mutable so the task
 * can be moved on into the spawn.
 */
#include "providers/turn_task.h"

#include <utility>

#include <boost/asio/post.hpp>

#include "platform/rt/runtime.h"

namespace veltrani::providers {

void spawn_turn(const rt::Executor& executor, rt::Task<void> task) {
  boost::asio::post(executor, [executor, task = std::move(task)]() mutable { rt::spawn(executor, std::move(task)); });
}

}  // namespace veltrani::providers
