/*
 * Both writers are always tried before either result is looked at, and the first writer's failure
 * wins.
 */
#include "app/fanout_writer.h"

namespace larkpost::app {

base::Status FanoutWriter::Write(std::string_view data) {
  base::Status first = first_->Write(data);
  base::Status second = second_->Write(data);
  return first.ok() ? second : first;
}

}  // namespace larkpost::app
