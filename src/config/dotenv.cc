/*
 * Gives the lib/dotenv loader the process environment to look names up in and to write variables
 * to.
 */
#include "src/config/dotenv.h"

#include <cstdlib>
#include <string>

#include "lib/dotenv/dotenv.h"
#include "src/config/env.h"

namespace tolvo::config {

Status merge_dotenv_from_cwd() {
  return dotenv::load_from_cwd(env::raw, [](const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
  });
}

}  // namespace tolvo::config
