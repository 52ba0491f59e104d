// The .env merge at start-up: the nearest .env file from the working
// directory upward adds the variables the process environment lacks (see
// lib/dotenv), before the environment is captured into the settings.
//
// Called by the host once, before other threads start: it writes the
// process environment. Fails only when the file passes one of the loader's
// limits (lib/dotenv); the host then ends with that error.
#ifndef TOLVO_SRC_CONFIG_DOTENV_H_
#define TOLVO_SRC_CONFIG_DOTENV_H_

#include "lib/base/error.h"

namespace tolvo::config {

Status merge_dotenv_from_cwd();

}  // namespace tolvo::config

#endif  // TOLVO_SRC_CONFIG_DOTENV_H_
